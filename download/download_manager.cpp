/*
 * Front end for starting, stopping and retrying per-game download jobs. Each start registers the
 * game id in a shared JobRegistry, builds a JobContext holding the key, the game's
 * CreatedPathRecord and the reporter, and queues RunDownloadJob on the network service's task
 * pool. A zero generation from Register means the id could not be taken. CreatedPathRecord objects
 * live in m_created, one per id and guarded by m_createdLock, so the paths that successive jobs
 * create can be collected with TakeCreatedPaths.
 */
#include "download/download_manager.h"

#include <atomic>
#include <new>

#include "download/download_job.h"
#include "download/manifest.h"
#include "handlers/handler_factory.h"
#include "net/network_service.h"
#include "report/udp_reporter.h"

namespace {

constexpr std::uint16_t kEventPort = 39600;
// Read when a manager is constructed, so SetEventPort affects only managers built after the call.
std::atomic<std::uint16_t> g_eventPort{kEventPort};

}  // namespace

CTalvikGameDownloadManager::CTalvikGameDownloadManager() : m_registry(std::make_shared<JobRegistry>())
{
    // Uses nothrow new: if allocation fails the manager runs without a reporter and m_reporter
    // stays null.
    m_reporter.reset(new (std::nothrow) tk_reporter::UdpReporter(g_eventPort.load()));
    if (m_reporter)
        m_reporter->Start();
}

// Stops every registered job. Jobs hold the registry through shared pointers, so it outlives this
// manager while they run.
CTalvikGameDownloadManager::~CTalvikGameDownloadManager() { m_registry->StopAll(); }

void CTalvikGameDownloadManager::SetEventPort(std::uint16_t port) { g_eventPort = port; }

bool CTalvikGameDownloadManager::StartDownload(std::int32_t gameId, const char16_t* installPath,
                                               GameDownloadProgressCallback progress,
                                               GameDownloadSpeedCallback speed, void* user)
{
    return Start(Download, gameId, installPath, progress, speed, user);
}

bool CTalvikGameDownloadManager::StartUpdate(std::int32_t gameId, const char16_t* installPath,
                                             GameDownloadProgressCallback progress,
                                             GameDownloadSpeedCallback speed, void* user)
{
    return Start(Update, gameId, installPath, progress, speed, user);
}

bool CTalvikGameDownloadManager::StopDownload(std::int32_t gameId)
{
    m_registry->Stop(gameId);
    // Always returns true, whether or not a job with this id was running.
    return true;
}

bool CTalvikGameDownloadManager::StopUpdate(std::int32_t gameId) { return StopDownload(gameId); }

bool CTalvikGameDownloadManager::RetryDownload(std::int32_t gameId)
{
    m_registry->Retry(gameId);
    return true;
}

bool CTalvikGameDownloadManager::Start(EDownloadType type, std::int32_t gameId,
                                       const char16_t* installPath,
                                       GameDownloadProgressCallback progress,
                                       GameDownloadSpeedCallback speed, void* user)
{
    CTalvikNetworkService* service = CTalvikNetworkService::GetInstance();
    const JobKey key = m_registry->Register(gameId, progress, user);
    // A generation of 0 means the id could not be registered, so no job is started.
    if (key.generation == 0)
        return false;
    std::shared_ptr<JobContext> job;
    bool queued = false;
    try {
        std::shared_ptr<CreatedPathRecord> created = CreatedRecord(gameId);
        created->ResetIfComplete();
        job = std::make_shared<JobContext>(m_registry, key, std::move(created), m_reporter);
        // A null installPath becomes an empty folder.
        const std::u16string folder = installPath ? installPath : u"";
        // The queued call owns the job: should the pool drop it unrun, the job still ends.
        queued = service && service->RunTask([=] {
            RunDownloadJob(type, job, folder, progress, speed, user);
        });
    } catch (...) {
        queued = false;
    }
    if (!queued) {
        // No job pool: nothing would ever run or end this job, so do not keep the id.
        if (job)
            job->Finish(false);
        else {
            // With no JobContext to finish, the key is released and marked ended directly.
            m_registry->Release(key);
            m_registry->Ended(key);
        }
        return false;
    }
    return true;
}

std::int32_t CTalvikGameDownloadManager::ListFiles(std::int32_t gameId,
                                                  const std::u16string& installPath,
                                                  EDownloadType type,
                                                  std::vector<GameFileInfo>& files)
{
    files.clear();
    // Registered without callbacks, so a listing holds the id like a job does and gets
    // AlreadyRunning while another registration holds it.
    const JobKey key = m_registry->Register(gameId, nullptr, nullptr);
    if (key.generation == 0)
        return AlreadyRunning;
    // Its own record: a listing creates nothing, and must not end another job's record.
    JobContext job(m_registry, key, std::make_shared<CreatedPathRecord>());
    std::unique_ptr<DownloadHandler> handler(CreateDownloadHandler(gameId, installPath, type));
    if (!handler)
        return HandlerFailed;
    std::uint64_t total = 0;
    bool noPackages = false;
    // No progress callback is given, so the listing reports no progress.
    const std::int32_t code = ListGameFiles(*handler, job, nullptr, nullptr, files, total, noPackages);
    if (code != 0)
        files.clear();
    return code;
}  // the context gives up the registration

std::shared_ptr<JobContext> CTalvikGameDownloadManager::AcquireJob(
    std::int32_t gameId, GameDownloadProgressCallback progress, void* user)
{
    const JobKey key = m_registry->Register(gameId, progress, user);
    if (key.generation == 0)
        return nullptr;
    try {
        // If building the context throws, the registration is undone with the same two calls Start
        // uses.
        return std::make_shared<JobContext>(m_registry, key, CreatedRecord(gameId), m_reporter);
    } catch (...) {
        m_registry->Release(key);
        m_registry->Ended(key);
        return nullptr;
    }
}

std::shared_ptr<CreatedPathRecord> CTalvikGameDownloadManager::CreatedRecord(std::int32_t gameId)
{
    CTKAutoLock guard(m_createdLock);
    // operator[] inserts an empty entry for a new id, which is filled here, so each id keeps one
    // record across jobs.
    std::shared_ptr<CreatedPathRecord>& record = m_created[gameId];
    if (!record)
        record = std::make_shared<CreatedPathRecord>();
    return record;
}

CreatedPaths CTalvikGameDownloadManager::TakeCreatedPaths(std::int32_t gameId)
{
    std::shared_ptr<CreatedPathRecord> record;
    {
        CTKAutoLock guard(m_createdLock);
        auto it = m_created.find(gameId);
        if (it == m_created.end())
            return {};
        // The shared_ptr is copied under the lock, and Take runs after the lock is released.
        record = it->second;
    }
    return record->Take();
}
