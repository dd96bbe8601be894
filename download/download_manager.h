#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "download/created_paths.h"
#include "download/job_context.h"
#include "download/download_types.h"
#include "download/job_registry.h"
#include "download/manifest.h"
#include "util/tk_singleton.h"

namespace tk_reporter {
class UdpReporter;
}

// The engine's entry point: start, stop, update and retry download jobs by game id.
struct ITalvikGameDownloadManager {
    virtual bool StartDownload(std::int32_t gameId, const char16_t* installPath,
                               GameDownloadProgressCallback progress,
                               GameDownloadSpeedCallback speed, void* user) = 0;
    virtual bool StopDownload(std::int32_t gameId) = 0;
    virtual bool StartUpdate(std::int32_t gameId, const char16_t* installPath,
                             GameDownloadProgressCallback progress,
                             GameDownloadSpeedCallback speed, void* user) = 0;
    virtual bool StopUpdate(std::int32_t gameId) = 0;
    virtual bool RetryDownload(std::int32_t gameId) = 0;

protected:
    ~ITalvikGameDownloadManager() = default;
};

// Process-wide; holds the job registry and the reporter of the status events. A start
// registers the game id and queues the job (RunDownloadJob) on the HTTP service's job pool.
class CTalvikGameDownloadManager final : public ITalvikGameDownloadManager,
                                         public CTKSingleton<CTalvikGameDownloadManager> {
public:
    CTalvikGameDownloadManager();
    // Every job still running reads as stopped from here on.
    ~CTalvikGameDownloadManager() override;

    bool StartDownload(std::int32_t gameId, const char16_t* installPath,
                       GameDownloadProgressCallback progress, GameDownloadSpeedCallback speed,
                       void* user) override;
    bool StopDownload(std::int32_t gameId) override;
    bool StartUpdate(std::int32_t gameId, const char16_t* installPath,
                     GameDownloadProgressCallback progress, GameDownloadSpeedCallback speed,
                     void* user) override;
    bool StopUpdate(std::int32_t gameId) override;
    bool RetryDownload(std::int32_t gameId) override;

    // Look-ups by game id; any thread.
    bool IsJobRegistered(std::int32_t gameId) const { return m_registry->IsJobRegistered(gameId); }
    bool IsRetryRequested(std::int32_t gameId) const
    {
        return m_registry->IsRetryRequested(gameId);
    }

    // Lists gameId's files as a download job does (same handler, same signed requests) on the
    // caller's thread, holding the id's registration meanwhile so that no job of it runs at the
    // same time. Returns 0 or the job's error code (AlreadyRunning when a job is registered).
    std::int32_t ListFiles(std::int32_t gameId, const std::u16string& installPath,
                           EDownloadType type, std::vector<GameFileInfo>& files);

    // Registers gameId for a job that the caller runs itself on its own thread (a repair that
    // fetches a list of its own through GameDownloader). Null when the id is registered
    // (AlreadyRunning went to progress). Stops reach it as any job's; the registration ends when
    // the context is finished or destroyed.
    std::shared_ptr<JobContext> AcquireJob(std::int32_t gameId,
                                           GameDownloadProgressCallback progress, void* user);

    // What the jobs of gameId created on disk (folders, files that were not there before),
    // kept until taken or until a start after a completed installation, so that a stopped
    // installation can be discarded without touching anything else. Any thread.
    CreatedPaths TakeCreatedPaths(std::int32_t gameId);

    tk_reporter::UdpReporter* Reporter() const { return m_reporter.get(); }

    // Port the status events go to, read when the manager is constructed (39600 unless changed).
    static void SetEventPort(std::uint16_t port);

private:
    bool Start(EDownloadType type, std::int32_t gameId, const char16_t* installPath,
               GameDownloadProgressCallback progress, GameDownloadSpeedCallback speed,
               void* user);
    std::shared_ptr<CreatedPathRecord> CreatedRecord(std::int32_t gameId);

    // Shared with the running jobs, which hold their own registration in it.
    std::shared_ptr<JobRegistry> m_registry;
    CTKCriticalSection m_createdLock;
    std::unordered_map<std::int32_t, std::shared_ptr<CreatedPathRecord>>
        m_created;  // guarded by m_createdLock
    // May be null: events are skipped. Shared with the jobs, whose end events go out even when
    // the manager has gone first.
    std::shared_ptr<tk_reporter::UdpReporter> m_reporter;
};
