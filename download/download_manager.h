#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "download/created_paths.h"
#include "download/download_types.h"
#include "download/job_registry.h"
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

// Process-wide; holds the job registry (m_jobs, m_lock) and the reporter of the status events.
// A start registers the game id and queues RunDownloadJob on the HTTP service's job pool.
class CTalvikGameDownloadManager final : public ITalvikGameDownloadManager,
                                         public CTKSingleton<CTalvikGameDownloadManager>,
                                         public JobRegistry {
public:
    CTalvikGameDownloadManager();
    ~CTalvikGameDownloadManager() override;

    bool StartDownload(std::int32_t gameId, const char16_t* installPath,
                       GameDownloadProgressCallback progress, GameDownloadSpeedCallback speed,
                       void* user) override;
    bool StopDownload(std::int32_t gameId) override { return JobRegistry::StopDownload(gameId); }
    bool StartUpdate(std::int32_t gameId, const char16_t* installPath,
                     GameDownloadProgressCallback progress, GameDownloadSpeedCallback speed,
                     void* user) override;
    bool StopUpdate(std::int32_t gameId) override { return JobRegistry::StopUpdate(gameId); }
    bool RetryDownload(std::int32_t gameId) override { return JobRegistry::RetryDownload(gameId); }

    // What the job of gameId created on disk (folders, files that were not there before), kept
    // from the accepted start until taken, so that a stopped installation can be discarded
    // without touching anything else. Any thread.
    void RecordCreatedPaths(std::int32_t gameId, const CreatedPaths& paths);
    CreatedPaths TakeCreatedPaths(std::int32_t gameId);

    tk_reporter::UdpReporter* Reporter() const { return m_reporter.get(); }

    // Port the status events go to, read when the manager is constructed (39600 unless changed).
    static void SetEventPort(std::uint16_t port);

private:
    bool Start(EDownloadType type, std::int32_t gameId, const char16_t* installPath,
               GameDownloadProgressCallback progress, GameDownloadSpeedCallback speed,
               void* user);

    CTKCriticalSection m_createdLock;
    std::unordered_map<std::int32_t, CreatedPaths> m_created;  // guarded by m_createdLock
    std::unique_ptr<tk_reporter::UdpReporter> m_reporter;  // may be null: events are skipped
};

// The body of one download job, run on a job pool thread. Reaches the manager through
// GetInstance at each use.
void RunDownloadJob(EDownloadType type, std::int32_t gameId, std::u16string installPath,
                    GameDownloadProgressCallback progress, GameDownloadSpeedCallback speed,
                    void* user);
