/*
 * Runs one download job from start to end on its thread. Run reports the begin event, then loops
 * GuardedAttempt into Outcome. An attempt creates the handler once, lists the files, waits for
 * earlier jobs of the same id and runs a GameDownloader. Outcome turns the attempt's code into
 * hooks and a final report, into an automatic retry, or into a wait for the user to retry or stop.
 * Every path, exceptions included, reaches End, which sends the end event, releases the handler
 * and finishes the JobContext.
 */
#include "download/download_job.h"

#include <exception>
#include <memory>
#include <vector>

#include "download/game_downloader.h"
#include "download/job_report.h"
#include "download/job_sleep.h"
#include "download/manifest.h"
#include "download/status_report.h"
#include "download/url_signer.h"
#include "handlers/handler_factory.h"
#include "report/udp_reporter.h"
#include "util/debug_log.h"

namespace {

constexpr std::int32_t kAutomaticRetries = 10;

// The reason of the exception being handled, for the log.
std::string CurrentExceptionText()
{
    try {
        // Rethrows the exception currently being handled, so this must only be called from inside
        // a catch block.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// One job: attempts, the outcome of each, and the end. Job thread only.
class DownloadJob {
public:
    DownloadJob(EDownloadType type, std::shared_ptr<JobContext> job, std::u16string installPath,
                GameDownloadProgressCallback progress, GameDownloadSpeedCallback speed,
                void* user)
        : m_type(type),
          m_job(std::move(job)),
          m_gameId(m_job->GameId()),
          m_installPath(std::move(installPath)),
          m_progress(progress),
          m_speed(speed),
          m_user(user)
    {
    }

    void Run() noexcept;

private:
    std::int32_t Attempt();
    std::int32_t GuardedAttempt() noexcept;
    bool Outcome(std::int32_t code);  // true when the job is over
    void End() noexcept;

    void Report(std::int32_t status, double percent = 0.0);
    void Final(std::int32_t status, std::int32_t result, double percent = 0.0);
    template <class Hook>
    void CallHook(Hook hook) noexcept;
    void LogFailure(const std::string& reason) noexcept;

    const EDownloadType m_type;
    const std::shared_ptr<JobContext> m_job;
    const std::int32_t m_gameId;
    const std::u16string m_installPath;
    const GameDownloadProgressCallback m_progress;
    const GameDownloadSpeedCallback m_speed;
    void* const m_user;

    std::unique_ptr<DownloadHandler> m_handler;
    std::vector<GameFileInfo> m_downloadList;
    std::uint64_t m_totalSize = 0;
    std::uint64_t m_downloadedSize = 0;
    // Counts automatic retries; it is reset to 0 when the user asks for a retry after the
    // automatic ones run out.
    std::int32_t m_retryCounter = 0;
    std::int64_t m_beginTime = 0;
    // Set by the first attempt that starts a transfer and kept across retries, so the end event's
    // duration covers all of them; 0 means no transfer ever started.
    std::int64_t m_transferStart = 0;
    std::string m_failedUrl;
    // Set only by Final. End reads it to choose the success flag and the completed flag.
    std::int32_t m_result = 0;
    bool m_finalReported = false;
};

void DownloadJob::Report(std::int32_t status, double percent)
{
    ReportProgress(m_progress, m_user, ProgressRecord(m_gameId, status, 0, 0, percent));
}

void DownloadJob::Final(std::int32_t status, std::int32_t result, double percent)
{
    m_result = result;
    // Records that the last report has been sent, so the catch in Run does not send a second one.
    m_finalReported = true;
    Report(status, percent);
}

void DownloadJob::LogFailure(const std::string& reason) noexcept
{
    try {
        // Nothing may leave this noexcept function, so a failure to log is dropped.
        LogError(FailurePrefix(m_gameId) + "，" + reason);
    } catch (...) {
    }
}

// Hooks outside an attempt cannot change its outcome: a throwing hook is logged and passed.
template <class Hook>
void DownloadJob::CallHook(Hook hook) noexcept
{
    // With no handler there is nothing to call, for example after the handler could not be
    // created.
    if (!m_handler)
        return;
    try {
        hook(*m_handler);
    } catch (...) {
        LogFailure(CurrentExceptionText());
    }
}

// Up to three seconds, checking the registration before the first sleep and after each.
std::int32_t DownloadJob::Attempt()
{
    if (!m_handler) {
        // The handler is created and its OnBeforeDownload hook run once per job, unless that hook
        // throws.
        m_handler.reset(CreateDownloadHandler(m_gameId, m_installPath, m_type));
        if (!m_handler) {
            LogError(FailurePrefix(m_gameId) + ", 创建DownloadHandler失败");
            return HandlerFailed;
        }
        try {
            m_handler->OnBeforeDownload();
        } catch (...) {
            // The next attempt makes a new handler and runs this hook again.
            m_handler.reset();
            throw;
        }
    }

    bool noPackages = false;
    const std::int32_t listed = ListGameFiles(*m_handler, *m_job, m_progress, m_user,
                                              m_downloadList, m_totalSize, noPackages);
    if (listed != 0)
        return listed;
    // No packages counts as success with code 0, while an empty download list is reported as
    // NothingToDownload.
    if (noPackages)
        return 0;
    if (m_downloadList.empty())
        return NothingToDownload;
    // An earlier job of this id, stopped but not yet ended, may still write here.
    if (!m_job->IsCurrent() || !m_job->WaitForEarlierJobs())
        return Cancelled;

    ReportProgress(m_progress, m_user, DownloadingRecord(m_gameId, m_downloadedSize, m_totalSize));
    m_failedUrl.clear();
    // Only the first transfer of the job sets the start time.
    if (m_transferStart == 0)
        m_transferStart = GetServerTime();
    GameDownloader downloader(*m_job, m_handler->GetServerUrl(), m_downloadList);
    downloader.SetTotalSize(m_totalSize);
    downloader.SetCallbacks(m_progress, m_speed, m_user);
    const bool ok = downloader.Run(m_retryCounter);
    m_downloadedSize = downloader.DoneSize();
    std::int32_t code = 0;
    if (ok) {
        code = 0;
    } else if (!m_job->IsCurrent()) {
        code = Cancelled;
    } else {
        m_failedUrl = downloader.FailedUrl();
        // The next attempt starts from the downloader's Files() rather than from the list it was
        // given.
        m_downloadList = downloader.Files();
        code = Failed;
    }
    // Stop runs whether the transfer succeeded, was cancelled or failed.
    downloader.Stop();
    return code;
}

// Whatever goes wrong inside an attempt (an exception, a thread that cannot start) is a failed
// attempt, retried like any other.
std::int32_t DownloadJob::GuardedAttempt() noexcept
{
    try {
        return Attempt();
    } catch (...) {
        LogFailure(CurrentExceptionText());
    }
    // Reached only when Attempt threw.
    return Failed;
}

bool DownloadJob::Outcome(std::int32_t code)
{
    // Success, nothing to download, cancellation and handler failure end the job at once; any
    // other code is a failure that may be retried.
    switch (code) {
    case 0:
        // Reports Installing at 100 percent before OnDownloadComplete runs, and Completed only
        // after it returns.
        Report(Installing, 100.0);
        CallHook([](DownloadHandler& h) { h.OnDownloadComplete(); });
        Final(Completed, Completed, 100.0);
        return true;
    case NothingToDownload:
        CallHook([](DownloadHandler& h) { h.OnDownloadComplete(); });
        Final(NothingToDownload, NothingToDownload);
        return true;
    case Cancelled:
        CallHook([](DownloadHandler& h) { h.OnDownloadCancelled(); });
        Final(Cancelled, Cancelled);
        return true;
    case HandlerFailed:
        // No hook is called here, since the handler could not be created.
        Final(HandlerFailed, HandlerFailed);
        return true;
    default:
        break;
    }
    CallHook([](DownloadHandler& h) { h.OnDownloadFailed(); });
    // With kAutomaticRetries at 10, the counter reaches 10 after ten automatic retries, so the
    // eleventh failure waits for the user instead.
    if (m_retryCounter < kAutomaticRetries) {
        // The counter rises even when the wait ends the job; a false result means the job was
        // stopped.
        const bool current = m_job->WaitBeforeRetry();
        ++m_retryCounter;
        if (!current) {
            // Reported as Cancelled, but the result keeps the failure code, so End finishes the
            // job as unsuccessful.
            Final(Cancelled, code);
            return true;
        }
        return false;
    }
    // A non-final report of the failure code, followed by a poll for a retry request or a stop.
    Report(code);
    for (;;) {
        if (m_job->IsRetryRequested()) {
            // A user retry restores the full set of automatic retries.
            m_retryCounter = 0;
            m_job->ClearRetryFlag();
            return false;
        }
        if (!m_job->IsCurrent()) {
            Final(Cancelled, code);
            return true;
        }
        JobSleep(1000);
    }
}

void DownloadJob::Run() noexcept
{
    try {
        m_beginTime = GetServerTime();
        ReportDownloadBegin(m_job->Reporter(), m_type, m_gameId, m_beginTime);
        // The loop body is empty because Outcome does the work and returns true when the job is
        // over.
        while (!Outcome(GuardedAttempt())) {
        }
    } catch (...) {
        // Outside the attempts: the job ends here, with its last report if it has none yet.
        LogFailure(CurrentExceptionText());
        // A stopped job ends as Cancelled; any other job ends as HandlerFailed.
        if (!m_finalReported) {
            try {
                const bool stopped = !m_job->IsCurrent();
                Final(stopped ? Cancelled : HandlerFailed, stopped ? Cancelled : HandlerFailed);
            } catch (...) {
            }
        }
    }
    End();
}

// The one end of every job: end event, handler release, registration release.
void DownloadJob::End() noexcept
{
    try {
        const std::int64_t endTime = GetServerTime();
        // The duration is 0 when no transfer ever started.
        const std::int64_t duration = m_transferStart > 0 ? endTime - m_transferStart : 0;
        ReportDownloadEnd(m_job->Reporter(), m_type, m_gameId, m_beginTime, endTime, duration,
                          m_totalSize, m_downloadedSize, m_result == Completed, m_failedUrl);
    } catch (...) {
        LogFailure(CurrentExceptionText());
    }
    m_handler.reset();  // may wait for work the handler started
    // Finish runs after the handler is released. Only Completed and NothingToDownload count as
    // success.
    m_job->Finish(m_result == Completed || m_result == NothingToDownload);
}

}  // namespace

void RunDownloadJob(EDownloadType type, const std::shared_ptr<JobContext>& job,
                    std::u16string installPath, GameDownloadProgressCallback progress,
                    GameDownloadSpeedCallback speed, void* user)
{
    // The job object lives on the pool thread's stack for the whole run.
    DownloadJob(type, job, std::move(installPath), progress, speed, user).Run();
}
