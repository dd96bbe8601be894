#include "download/job_registry.h"

bool JobRegistry::Register(std::int32_t gameId, GameDownloadProgressCallback progress, void* user)
{
    CTKAutoLock guard(m_lock);
    if (m_jobs.count(gameId)) {
        if (progress) {
            GameDownloadProgressInfo info;
            info.gameId = gameId;
            info.status = AlreadyRunning;
            progress(user, info);
        }
        return false;
    }
    m_jobs.emplace(gameId, false);
    return true;
}

bool JobRegistry::StopDownload(std::int32_t gameId)
{
    CTKAutoLock guard(m_lock);
    m_jobs.erase(gameId);
    return true;
}

bool JobRegistry::StopUpdate(std::int32_t gameId) { return StopDownload(gameId); }

bool JobRegistry::RetryDownload(std::int32_t gameId)
{
    CTKAutoLock guard(m_lock);
    auto it = m_jobs.find(gameId);
    if (it != m_jobs.end())
        it->second = true;
    return true;
}

bool JobRegistry::IsJobRegistered(std::int32_t gameId)
{
    CTKAutoLock guard(m_lock);
    return m_jobs.count(gameId) != 0;
}

bool JobRegistry::IsRetryRequested(std::int32_t gameId)
{
    CTKAutoLock guard(m_lock);
    auto it = m_jobs.find(gameId);
    return it != m_jobs.end() && it->second;
}

void JobRegistry::ClearRetryFlag(std::int32_t gameId)
{
    CTKAutoLock guard(m_lock);
    auto it = m_jobs.find(gameId);
    if (it != m_jobs.end())
        it->second = false;
}
