#include "download/download_manager.h"

#include <atomic>
#include <new>
#include <vector>

#include "download/game_downloader.h"
#include "download/job_sleep.h"
#include "download/manifest.h"
#include "download/status_report.h"
#include "download/url_signer.h"
#include "handlers/download_handler.h"
#include "net/network_service.h"
#include "report/udp_reporter.h"
#include "util/debug_log.h"

namespace {

constexpr std::uint16_t kEventPort = 39600;
constexpr std::int32_t kAutomaticRetries = 10;
std::atomic<std::uint16_t> g_eventPort{kEventPort};

CTalvikGameDownloadManager* Manager() { return CTalvikGameDownloadManager::GetInstance(); }

bool IsRegistered(std::int32_t gameId)
{
    CTalvikGameDownloadManager* manager = Manager();
    return manager && manager->IsJobRegistered(gameId);
}

void Report(GameDownloadProgressCallback progress, void* user, std::int32_t gameId,
            std::int32_t status, double percent = 0.0)
{
    if (!progress)
        return;
    GameDownloadProgressInfo info;
    info.gameId = gameId;
    info.status = status;
    info.progress = percent;
    progress(user, info);
}

// Up to three seconds, checking the registration before the first sleep and after each.
bool WaitBeforeRetry(std::int32_t gameId)
{
    if (!IsRegistered(gameId))
        return false;
    for (int i = 0; i < 3; ++i) {
        JobSleep(1000);
        if (!IsRegistered(gameId))
            return false;
    }
    return true;
}

}  // namespace

CTalvikGameDownloadManager::CTalvikGameDownloadManager()
{
    m_reporter.reset(new (std::nothrow) tk_reporter::UdpReporter(g_eventPort.load()));
    if (m_reporter)
        m_reporter->Start();
}

CTalvikGameDownloadManager::~CTalvikGameDownloadManager() = default;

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

bool CTalvikGameDownloadManager::Start(EDownloadType type, std::int32_t gameId,
                                       const char16_t* installPath,
                                       GameDownloadProgressCallback progress,
                                       GameDownloadSpeedCallback speed, void* user)
{
    CTalvikNetworkService* service = CTalvikNetworkService::GetInstance();
    CTKAutoLock guard(m_lock);
    if (!Register(gameId, progress, user))
        return false;
    {
        CTKAutoLock created(m_createdLock);
        m_created.erase(gameId);
    }
    std::u16string folder = installPath ? installPath : u"";
    const bool queued =
        service && service->RunTask([=] {
            RunDownloadJob(type, gameId, folder, progress, speed, user);
        });
    if (!queued) {
        // No job pool: nothing would ever run or end this job, so do not keep the id.
        m_jobs.erase(gameId);
        return false;
    }
    return true;
}

void CTalvikGameDownloadManager::RecordCreatedPaths(std::int32_t gameId, const CreatedPaths& paths)
{
    if (paths.Empty())
        return;
    CTKAutoLock guard(m_createdLock);
    m_created[gameId].Append(paths);
}

CreatedPaths CTalvikGameDownloadManager::TakeCreatedPaths(std::int32_t gameId)
{
    CTKAutoLock guard(m_createdLock);
    auto it = m_created.find(gameId);
    if (it == m_created.end())
        return {};
    CreatedPaths paths = std::move(it->second);
    m_created.erase(it);
    return paths;
}

void RunDownloadJob(EDownloadType type, std::int32_t gameId, std::u16string installPath,
                    GameDownloadProgressCallback progress, GameDownloadSpeedCallback speed,
                    void* user)
{
    std::unique_ptr<DownloadHandler> handler;
    std::vector<GameFileInfo> downloadList;
    std::uint64_t totalSize = 0;
    std::uint64_t downloadedSize = 0;
    std::int32_t retryCounter = 0;
    std::int64_t transferStart = 0;
    std::string failedUrl;
    std::int32_t result = 0;
    bool stopped = false;  // a stop took the registration away

    const std::int64_t beginTime = GetServerTime();
    {
        CTalvikGameDownloadManager* manager = Manager();
        ReportDownloadBegin(manager ? manager->Reporter() : nullptr, type, gameId, beginTime);
    }

    for (bool done = false; !done;) {
        std::int32_t code = 0;
        if (!handler) {
            handler.reset(CreateDownloadHandler(gameId, installPath, type));
            if (!handler) {
                LogError("下载游戏[" + std::to_string(gameId) + "]失败, 创建DownloadHandler失败");
                Report(progress, user, gameId, HandlerFailed);
                result = HandlerFailed;
                break;
            }
            handler->OnBeforeDownload();
        }

        bool noPackages = false;
        code = ListGameFiles(*handler, gameId, progress, user, downloadList, totalSize,
                             noPackages);
        if (code == 0 && !noPackages) {
            if (downloadList.empty()) {
                code = NothingToDownload;
            } else if (!IsRegistered(gameId)) {
                code = Cancelled;
            } else {
                if (progress) {
                    GameDownloadProgressInfo info;
                    info.gameId = gameId;
                    info.status = Downloading;
                    info.downloadedSize = downloadedSize;
                    info.totalSize = totalSize;
                    info.progress = totalSize ? static_cast<double>(downloadedSize) /
                                                    static_cast<double>(totalSize)
                                              : 0.0;
                    progress(user, info);
                }
                failedUrl.clear();
                if (transferStart == 0)
                    transferStart = GetServerTime();
                GameDownloader downloader(gameId, handler->GetServerUrl(), downloadList);
                downloader.SetTotalSize(totalSize);
                downloader.SetCallbacks(progress, speed, user);
                const bool ok = downloader.Run(retryCounter);
                downloadedSize = downloader.DoneSize();
                if (ok) {
                    code = 0;
                } else if (!IsRegistered(gameId)) {
                    code = Cancelled;
                } else {
                    failedUrl = downloader.FailedUrl();
                    downloadList = downloader.Files();
                    code = Failed;
                }
                downloader.Stop();
            }
        }

        switch (code) {
        case 0:
            Report(progress, user, gameId, Installing, 100.0);
            handler->OnDownloadComplete();
            Report(progress, user, gameId, Completed, 100.0);
            result = Completed;
            done = true;
            break;
        case NothingToDownload:
            handler->OnDownloadComplete();
            Report(progress, user, gameId, NothingToDownload);
            result = NothingToDownload;
            done = true;
            break;
        case Cancelled:
            handler->OnDownloadCancelled();
            Report(progress, user, gameId, Cancelled);
            result = Cancelled;
            done = true;
            break;
        default:
            handler->OnDownloadFailed();
            if (retryCounter < kAutomaticRetries) {
                const bool registered = WaitBeforeRetry(gameId);
                ++retryCounter;
                if (!registered) {
                    Report(progress, user, gameId, Cancelled);
                    result = code;
                    stopped = true;
                    done = true;
                }
                break;
            }
            Report(progress, user, gameId, code);
            for (;;) {
                CTalvikGameDownloadManager* manager = Manager();
                if (manager && manager->IsRetryRequested(gameId)) {
                    retryCounter = 0;
                    manager->ClearRetryFlag(gameId);
                    break;
                }
                if (!IsRegistered(gameId)) {
                    Report(progress, user, gameId, Cancelled);
                    result = code;
                    stopped = true;
                    done = true;
                    break;
                }
                JobSleep(1000);
            }
            break;
        }
    }

    const std::int64_t endTime = GetServerTime();
    const std::int64_t duration = transferStart > 0 ? endTime - transferStart : 0;
    {
        CTalvikGameDownloadManager* manager = Manager();
        ReportDownloadEnd(manager ? manager->Reporter() : nullptr, type, gameId, beginTime,
                          endTime, duration, totalSize, downloadedSize, result == Completed,
                          failedUrl);
    }
    handler.reset();

    if (result == Cancelled || stopped)
        return;
    if (CTalvikGameDownloadManager* manager = Manager()) {
        if (type == Update)
            manager->StopUpdate(gameId);
        else if (type == Download)
            manager->StopDownload(gameId);
    }
}
