// quillane-cli: runs one download job with the installer's engine and shows its progress, and
// checks or repairs an installed game.
//   quillane-cli download --game ID --dir DIR [--update] [--json] [--no-space-check]
//   quillane-cli verify --game ID --dir DIR [--json]
//   quillane-cli repair --game ID --dir DIR [--json] [--no-space-check]
// Exit status: 0 done (download: Completed or NothingToDownload; verify, repair: the install is
// whole), 1 failure or not whole, 2 usage, 3 the service could not be reached (verify, repair),
// 130 stopped by Ctrl-C.

#include <signal.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "download/download_manager.h"
#include "net/network_service.h"
#include "report/udp_reporter.h"
#include "tools/cli.h"
#include "tools/cli_output.h"
#include "tools/install_check.h"
#include "util/package_path.h"
#include "util/text_conv.h"

#ifndef QUILLANE_VERSION
#define QUILLANE_VERSION "unknown"
#endif

namespace cli {

std::atomic<bool> g_interrupted{false};

namespace {

void OnInterrupt(int) { g_interrupted = true; }

bool IsFinal(std::int32_t status)
{
    return status == Completed || status == Cancelled || status == NothingToDownload ||
           status == HandlerFailed || status == AlreadyRunning;
}

constexpr char kUsage[] =
    "usage: quillane-cli download --game ID --dir DIR [--update] [--json] [--no-space-check]\n"
    "       quillane-cli verify --game ID --dir DIR [--json]\n"
    "       quillane-cli repair --game ID --dir DIR [--json] [--no-space-check]\n"
    "       quillane-cli --version\n";

constexpr char kHelp[] =
    "Downloads, verifies and repairs a game with the installer's download engine.\n"
    "\n"
    "Commands:\n"
    "  download   run one download job (--update: an update job)\n"
    "  verify     list the game's files as a download does and check each on disk: missing,\n"
    "             wrong size, or a CRC-32 that differs from the manifest's\n"
    "  repair     verify, download only the files that failed, verify again; after Ctrl-C\n"
    "             every file is as it was or whole\n"
    "\n"
    "Options:\n"
    "  --game ID           the game id\n"
    "  --dir DIR           the install folder\n"
    "  --json              JSON lines on standard output: download, one object per status\n"
    "                      change and per speed report; verify and repair, one per problem file\n"
    "  --no-space-check    do not compare the bytes to fetch with the free space\n"
    "  --version           print the version\n"
    "\n"
    "Exit status: 0 done or whole, 1 failed or not whole, 2 usage, 3 the download service\n"
    "could not be reached (verify, repair), 130 stopped by Ctrl-C.\n"
    "\n"
    "Environment: QUILLANE_SERVICE_URL, QUILLANE_TIME_URL, QUILLANE_SIGNING_KEY,\n"
    "QUILLANE_REFERER, QUILLANE_EVENT_HOST.\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

}  // namespace

void InstallInterruptHandler()
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void Shutdown()
{
    // The network workers are stopped first, and that call waits for the running job, so no job is
    // left running when the reporter is drained and the manager is released below.
    if (CTalvikNetworkService* service = CTalvikNetworkService::GetInstance()) {
        service->StopWorkers();  // waits for the running job
        CTalvikNetworkService::GetInstance(true);
    }
    // The reporter drops what it still holds when destroyed; give the end event a moment.
    if (CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance()) {
        // The reporter's uploader gets at most one second to send what it still holds, such as the
        // job's end event, before the manager goes.
        if (tk_reporter::UdpReporter* reporter = manager->Reporter()) {
            if (tk_reporter::SimpleUploader* uploader = reporter->GetUploader())
                uploader->WaitUntilIdle(std::chrono::milliseconds(1000));
        }
    }
    CTalvikGameDownloadManager::GetInstance(true);
}

// Adds up fileSize of every listed file in 64 bits; an empty list gives 0, which CheckSpace always
// passes.
std::uint64_t TotalSize(const std::vector<GameFileInfo>& files)
{
    std::uint64_t total = 0;
    for (const GameFileInfo& file : files)
        total += file.fileSize;
    return total;
}

// Returns true when the free space cannot be read, so an unknown free space never blocks a job.
// Example: bytes 5000000000 and free 4000000000 prints both sizes and returns false; bytes equal
// to free passes.
bool CheckSpace(const std::string& dir, std::uint64_t bytes)
{
    const std::optional<std::uint64_t> free = install_check::FreeBytes(dir);
    if (!free) {
        std::fprintf(stderr, "quillane-cli: cannot tell the free space of %s; not checked\n",
                     dir.c_str());
        return true;
    }
    if (bytes <= *free)
        return true;
    std::fprintf(stderr,
                 "quillane-cli: not enough free space for game files in %s: %s (%" PRIu64
                 " bytes) to download, %s (%" PRIu64
                 " bytes) free; --no-space-check skips this check\n",
                 dir.c_str(), Size(bytes).c_str(), bytes, Size(*free).c_str(), *free);
    return false;
}

// Sets up the manager and the Ctrl-C handler, optionally checks space, starts the job with
// JobView's callbacks, then polls the view until a final status and maps it to an exit status.
// Shutdown runs on every path after the manager exists.
int RunDownload(const Options& options)
{
    const std::int32_t gameId = options.gameId;
    const bool update = options.update;
    CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance();
    if (!manager) {
        std::fprintf(stderr, "quillane-cli: cannot create the download manager\n");
        return kExitFailed;
    }
    InstallInterruptHandler();

    if (!options.noSpaceCheck) {
        // The job lists again itself; this listing only gives the bytes to fetch. When it
        // fails the job's own attempts and retries decide, as without the check.
        std::vector<GameFileInfo> files;
        // Only a listing that succeeds (0) is checked; a failed listing skips the check and lets
        // the job start.
        if (install_check::ListInstall(gameId, options.dir, update ? Update : Download, files) ==
                0 &&
            !CheckSpace(options.dir, TotalSize(files))) {
            Shutdown();
            return kExitFailed;
        }
    }

    JobView view;
    // The manager takes the folder as UTF-16 text; it is converted from the kCpAcp code page.
    const std::u16string folder = NarrowToWide(options.dir, kCpAcp);
    const bool started =
        update ? manager->StartUpdate(gameId, folder.c_str(), &JobView::OnProgress,
                                      &JobView::OnSpeed, &view)
               : manager->StartDownload(gameId, folder.c_str(), &JobView::OnProgress,
                                        &JobView::OnSpeed, &view);
    // A refused start is reported as "already running" when the manager still holds a job for this
    // game, and as "no job pool" otherwise.
    if (!started) {
        std::fprintf(stderr, "quillane-cli: the job for game %d was not started (%s)\n", gameId,
                     manager->IsJobRegistered(gameId) ? "already running" : "no job pool");
        Shutdown();
        return kExitFailed;
    }

    const OutputMode mode = ChooseOutputMode(options.json);
    // In JSON mode the human-readable lines go to standard error, so standard output carries only
    // JSON lines.
    FILE* out = options.json ? stderr : stdout;
    std::fprintf(out, "%s game %d into %s\n", update ? "updating" : "downloading", gameId,
                 options.dir.c_str());
    std::fflush(out);
    bool stopRequested = false;
    bool failed = false;
    std::int32_t finalStatus = 0;
    for (;;) {
        // The view is read every 100 ms; Print returns the latest status it was given.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::int32_t status = view.Print(mode);
        // stopRequested makes the stop call happen once, however many polls still see the flag
        // before the job ends.
        if (g_interrupted && !stopRequested) {
            stopRequested = true;
            update ? manager->StopUpdate(gameId) : manager->StopDownload(gameId);
        }
        if (status == Failed && !failed) {
            // The job now waits for a retry or a stop; a command line run stops it.
            failed = true;
            update ? manager->StopUpdate(gameId) : manager->StopDownload(gameId);
        }
        // Failed is not final here: the loop keeps polling after its stop until the job reports
        // Cancelled or another final status.
        if (IsFinal(status)) {
            finalStatus = status;
            break;
        }
    }
    view.Finish(mode);
    Shutdown();

    // A job stopped after Failed ends as Cancelled; the failed flag turns that into exit status 1
    // rather than 130.
    if (failed) {
        std::fprintf(stderr, "quillane-cli: download of game %d failed after repeated attempts\n",
                     gameId);
        return kExitFailed;
    }
    switch (finalStatus) {
    case Completed:
    case NothingToDownload:
        return kExitOk;
    case Cancelled:
        // Cancelled counts as an interruption only when this run asked for the stop; a cancel from
        // elsewhere is a failure.
        return stopRequested ? kExitInterrupted : kExitFailed;
    default:
        return kExitFailed;
    }
}

}  // namespace cli

int main(int argc, char** argv)
{
    using namespace cli;
    // --version and --help are honoured only as the sole argument; mixed with a command they fall
    // through to Usage.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quillane-cli %s\n", QUILLANE_VERSION);
        return kExitOk;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::fputs("\n", stdout);
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (argc < 2)
        return Usage();
    const std::string command = argv[1];
    if (command != "download" && command != "verify" && command != "repair")
        return Usage();
    Options options;
    long long gameId = -1;
    // Each option is matched once per position; an option missing its value, a repeated flag in
    // the wrong command, or any unknown word ends in Usage with status 2.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--game" && i + 1 < argc) {
            char* end = nullptr;
            // The whole value must be a base-10 number from 0 to INT32_MAX; for example "12x" or
            // "-3" gives Usage.
            gameId = std::strtoll(argv[++i], &end, 10);
            if (*end != '\0' || gameId < 0 || gameId > INT32_MAX)
                return Usage();
        } else if (arg == "--dir" && i + 1 < argc) {
            options.dir = argv[++i];
        } else if (arg == "--update" && command == "download") {
            options.update = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--no-space-check" && command != "verify") {
            options.noSpaceCheck = true;
        } else {
            return Usage();
        }
    }
    // gameId keeps its initial -1 when --game never appeared.
    if (gameId < 0 || options.dir.empty())
        return Usage();
    // UnusableFolderCharacter returns the first offending character, or zero when the folder is
    // acceptable.
    if (const char c = UnusableFolderCharacter(options.dir)) {
        std::fprintf(stderr,
                     "quillane-cli: the folder holds %s, which the game's settings files cannot "
                     "carry; choose another folder\n",
                     DescribeCharacter(c).c_str());
        return kExitUsage;
    }
    options.gameId = static_cast<std::int32_t>(gameId);
    if (command == "verify")
        return RunVerify(options);
    if (command == "repair")
        return RunRepair(options);
    return RunDownload(options);
}
