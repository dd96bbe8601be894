// quillane-cli verify and repair: the game's files as a download lists them, checked on disk;
// repair fetches the files that failed with the engine's transfer stage and checks again.

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <thread>

#include <json/json.h>

#include "download/download_manager.h"
#include "download/game_downloader.h"
#include "download/status_report.h"
#include "download/url_signer.h"
#include "handlers/download_handler.h"
#include "handlers/handler_factory.h"
#include "report/udp_reporter.h"
#include "tools/cli.h"
#include "tools/cli_output.h"
#include "tools/install_check.h"
#include "util/text_conv.h"

namespace cli {

namespace {

using install_check::FileProblem;
using install_check::Problem;

// FetchFiles checks this count after each failed run, with the counter starting at 0. The
// downloader therefore runs at most eleven times: the first attempt plus ten retries.
constexpr std::int32_t kAutomaticRetries = 10;  // as many as a download job makes

// Lists the game's files; prints why when it cannot. Returns 0 or an exit status.
int List(const Options& options, std::vector<GameFileInfo>& files)
{
    const std::int32_t code =
        install_check::ListInstall(options.gameId, options.dir, Download, files);
    // ListInstall's own codes are mapped to exit statuses. A running job and a missing handler
    // give kExitFailed, while every other nonzero code is taken as an unreachable service.
    switch (code) {
    case 0:
        return kExitOk;
    case AlreadyRunning:
        std::fprintf(stderr, "quillane-cli: a job for game %d is already running\n",
                     options.gameId);
        return kExitFailed;
    case HandlerFailed:
        std::fprintf(stderr, "quillane-cli: no handler for game %d\n", options.gameId);
        return kExitFailed;
    default:
        std::fprintf(stderr,
                     "quillane-cli: the download service could not be reached or gave no "
                     "usable file list for game %d\n",
                     options.gameId);
        return kExitUnreachable;
    }
}

// Checks every file; false when interrupted.
bool CheckAll(const std::vector<GameFileInfo>& files, std::vector<FileProblem>& problems)
{
    // Cleared first, because RunRepair reuses the same vector for the check after the repair.
    problems.clear();
    for (const GameFileInfo& file : files) {
        if (g_interrupted)
            return false;
        bool stopped = false;
        std::optional<FileProblem> problem = install_check::CheckFile(file, &g_interrupted,
                                                                      &stopped);
        // CheckFile reports through stopped that it gave up mid-file on the interrupt flag. The
        // whole check then ends as interrupted instead of recording that file.
        if (stopped)
            return false;
        if (problem)
            problems.push_back(std::move(*problem));
    }
    return true;
}

void PrintProblems(const std::vector<FileProblem>& problems, bool json)
{
    for (const FileProblem& p : problems) {
        const std::string name = LocalFileName(p.file);
        if (json) {
            // Each problem is one JSON object per line. Sizes and CRCs are included only for the
            // problem kinds that measured them.
            Json::Value line(Json::objectValue);
            line["type"] = "problem";
            line["problem"] = install_check::ProblemName(p.problem);
            line["path"] = name;
            line["file"] = p.file.path;
            line["package"] = p.file.packageId;
            line["expected_size"] = Json::UInt64(p.file.fileSize);
            if (p.problem == Problem::WrongSize || p.problem == Problem::CrcMismatch)
                line["actual_size"] = Json::UInt64(p.actualSize);
            if (p.problem == Problem::CrcMismatch) {
                line["expected_crc"] = p.file.crc;
                line["actual_crc"] = p.actualCrc;
            }
            if (!p.error.empty())
                line["error"] = p.error;
            std::printf("%s\n", JsonLine(line).c_str());
            continue;
        }
        switch (p.problem) {
        case Problem::Missing:
            std::printf("missing       %s\n", name.c_str());
            break;
        case Problem::WrongSize:
            std::printf("wrong size    %s (%" PRIu64 " bytes, expected %" PRIu64 ")\n",
                        name.c_str(), p.actualSize, p.file.fileSize);
            break;
        case Problem::CrcMismatch:
            std::printf("CRC mismatch  %s (%s, expected %s)\n", name.c_str(),
                        p.actualCrc.c_str(), p.file.crc.c_str());
            break;
        case Problem::Unreadable:
            std::printf("unreadable    %s (%s)\n", name.c_str(), p.error.c_str());
            break;
        }
    }
    std::fflush(stdout);
}

// One line for people; on standard error with --json so that standard output stays JSON.
void PrintSummary(const Options& options, const std::vector<GameFileInfo>& files,
                  const std::vector<FileProblem>& problems, const char* when)
{
    // Indexed by the numeric value of Problem; the message below reads slots 0 to 3 as missing,
    // wrong size, CRC mismatch and unreadable.
    std::size_t counts[4] = {};
    for (const FileProblem& p : problems)
        ++counts[static_cast<int>(p.problem)];
    FILE* out = options.json ? stderr : stdout;
    std::fprintf(out, "%s%zu files (%s) of game %d in %s: ", when, files.size(),
                 Size(TotalSize(files)).c_str(), options.gameId, options.dir.c_str());
    if (problems.empty()) {
        std::fprintf(out, "all whole\n");
    } else {
        std::fprintf(out,
                     "%zu not whole (%zu missing, %zu wrong size, %zu CRC mismatch, "
                     "%zu unreadable)\n",
                     problems.size(), counts[0], counts[1], counts[2], counts[3]);
    }
    std::fflush(out);
}

void ReportStatus(JobView& view, std::int32_t gameId, std::int32_t status,
                  std::uint64_t done = 0, std::uint64_t total = 0)
{
    GameDownloadProgressInfo info;
    info.gameId = gameId;
    info.status = status;
    info.downloadedSize = done;
    info.totalSize = total;
    // Completed overrides the ratio, and a zero total gives 0.0 instead of dividing by zero.
    info.progress = status == Completed ? 100.0
                    : total             ? static_cast<double>(done) / static_cast<double>(total)
                                        : 0.0;
    JobView::OnProgress(&view, info);
}

struct Transfer {
    // Holds the outcome of FetchFiles; failedUrl is emptied when the transfer completes.
    std::int32_t status = 0;  // Completed, Failed or Cancelled
    std::uint64_t done = 0;
    std::string failedUrl;
};

// The engine's transfer stage over the given files with the job's retry rule: up to ten more
// attempts, three seconds apart, each keeping the files still to fetch. Every file goes to a
// temporary file beside its final name and is renamed over it only when whole. Ends early once
// the job is stopped. Runs on a thread of its own.
Transfer FetchFiles(JobContext& job, DownloadHandler& handler,
                    const std::vector<GameFileInfo>& files, JobView& view)
{
    const std::int32_t gameId = job.GameId();
    Transfer result;
    // Starts as every file and, after each failed run, becomes the downloader's list of files
    // still to fetch. total stays that of the full list, so progress across retries is measured
    // against the whole size.
    std::vector<GameFileInfo> pending = files;
    const std::uint64_t total = TotalSize(files);
    std::int32_t retryCounter = 0;
    ReportStatus(view, gameId, Downloading, 0, total);
    for (;;) {
        // Also waits for an earlier, stopped job of the id to end: never two writers at once.
        if (!job.WaitForEarlierJobs()) {
            result.status = Cancelled;
            break;
        }
        GameDownloader downloader(job, handler.GetServerUrl(), pending);
        downloader.SetTotalSize(total);
        downloader.SetCallbacks(&JobView::OnProgress, &JobView::OnSpeed, &view);
        const bool ok = downloader.Run(retryCounter);
        // Stop runs after every Run, whatever its outcome, before the downloader is destroyed at
        // the end of the iteration.
        downloader.Stop();
        result.done = downloader.DoneSize();
        if (ok) {
            result.failedUrl.clear();
            result.status = Completed;
            break;
        }
        result.failedUrl = downloader.FailedUrl();
        pending = downloader.Files();
        // A job that is no longer current has been stopped, so no retry is made.
        if (!job.IsCurrent()) {
            result.status = Cancelled;
            break;
        }
        if (retryCounter >= kAutomaticRetries) {
            result.status = Failed;
            break;
        }
        job.WaitBeforeRetry();  // a job stopped meanwhile ends at the next check
        ++retryCounter;
    }
    if (result.status == Completed) {
        // Installing at full size is reported before the handler's completion hook. The final
        // status report follows after the branch.
        ReportStatus(view, gameId, Installing, total, total);
        handler.OnDownloadComplete();
    } else if (result.status == Failed) {
        handler.OnDownloadFailed();
    } else {
        handler.OnDownloadCancelled();
    }
    ReportStatus(view, gameId, result.status, result.done, total);
    return result;
}

// Fetches the files of problems with the progress shown like a download's. Returns the status.
std::int32_t Fetch(const Options& options, const std::vector<FileProblem>& problems)
{
    std::vector<GameFileInfo> files;
    for (const FileProblem& p : problems)
        files.push_back(p.file);
    CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance();
    std::unique_ptr<DownloadHandler> handler(
        CreateDownloadHandler(options.gameId, NarrowToWide(options.dir, kCpAcp), Download));
    // Returns a job status, not an exit status; RunRepair treats anything but Completed as a
    // failure.
    if (!manager || !handler)
        return Failed;
    JobView view;
    const std::shared_ptr<JobContext> job =
        manager->AcquireJob(options.gameId, &JobView::OnProgress, &view);
    // Another job holds this game id, and RunRepair prints that the repair was refused.
    if (!job)
        return AlreadyRunning;

    const OutputMode mode = ChooseOutputMode(options.json);
    const std::int64_t beginTime = GetServerTime();
    ReportDownloadBegin(manager->Reporter(), Download, options.gameId, beginTime);
    Transfer transfer;
    std::atomic<bool> finished{false};
    // The transfer runs on the worker while this thread polls every 100 ms to print progress and
    // pass on an interrupt. transfer is read only after join.
    std::thread worker([&] {
        transfer = FetchFiles(*job, *handler, files, view);
        finished = true;
    });
    bool stopRequested = false;
    while (!finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The stop is requested only once, however long the worker takes to end.
        if (g_interrupted && !stopRequested) {
            stopRequested = true;
            manager->StopDownload(options.gameId);  // the transfer ends at its next progress
        }
        view.Print(mode);
    }
    worker.join();
    // Printed once more after the join, so the view shows the final status before it is finished.
    view.Print(mode);
    view.Finish(mode);
    const std::int64_t endTime = GetServerTime();
    ReportDownloadEnd(manager->Reporter(), Download, options.gameId, beginTime, endTime,
                      endTime - beginTime, TotalSize(files), transfer.done,
                      transfer.status == Completed, transfer.failedUrl);
    // The job is finished only after the end report.
    job->Finish(transfer.status == Completed);
    return transfer.status;
}

}  // namespace

int RunVerify(const Options& options)
{
    // The exit status is kExitOk when every file is whole, kExitFailed when any is not,
    // kExitInterrupted when interrupted, or List's status. Shutdown runs on every path.
    InstallInterruptHandler();
    std::vector<GameFileInfo> files;
    int status = List(options, files);
    if (status == kExitOk) {
        std::vector<FileProblem> problems;
        if (!CheckAll(files, problems)) {
            status = kExitInterrupted;
        } else {
            PrintProblems(problems, options.json);
            PrintSummary(options, files, problems, "checked ");
            status = problems.empty() ? kExitOk : kExitFailed;
        }
    }
    Shutdown();
    return status;
}

int RunRepair(const Options& options)
{
    InstallInterruptHandler();
    std::vector<GameFileInfo> files;
    std::vector<FileProblem> problems;
    int status = List(options, files);
    if (status == kExitOk && !CheckAll(files, problems))
        status = kExitInterrupted;
    // With nothing to repair, or after a listing failure or interrupt, the run stops here. A clean
    // check still prints its summary.
    if (status != kExitOk || problems.empty()) {
        if (status == kExitOk)
            PrintSummary(options, files, problems, "checked ");
        Shutdown();
        return status;
    }
    PrintProblems(problems, options.json);
    PrintSummary(options, files, problems, "checked ");

    // Free space is checked against the full expected size of every broken file, whatever part of
    // it is already on disk.
    std::uint64_t bytes = 0;
    for (const FileProblem& p : problems)
        bytes += p.file.fileSize;
    if (!options.noSpaceCheck && !CheckSpace(options.dir, bytes)) {
        Shutdown();
        return kExitFailed;
    }
    FILE* out = options.json ? stderr : stdout;
    std::fprintf(out, "repairing %zu files (%s) of game %d in %s\n", problems.size(),
                 Size(bytes).c_str(), options.gameId, options.dir.c_str());
    std::fflush(out);
    const std::int32_t fetched = Fetch(options, problems);
    // Only a cancellation while this process was interrupted counts as interrupted. Any other
    // status but Completed, including a cancellation from elsewhere, ends with kExitFailed.
    if (fetched == Cancelled && g_interrupted) {
        Shutdown();
        return kExitInterrupted;
    }
    if (fetched != Completed) {
        std::fprintf(stderr, "quillane-cli: repair of game %d %s\n", options.gameId,
                     fetched == AlreadyRunning ? "refused: a job for it is already running"
                                               : "failed after repeated attempts");
        Shutdown();
        return kExitFailed;
    }
    // Every listed file is checked again, not only the fetched ones, and the result decides the
    // exit status.
    if (!CheckAll(files, problems)) {
        status = kExitInterrupted;
    } else {
        PrintProblems(problems, options.json);
        PrintSummary(options, files, problems, "after repair, ");
        status = problems.empty() ? kExitOk : kExitFailed;
    }
    Shutdown();
    return status;
}

}  // namespace cli
