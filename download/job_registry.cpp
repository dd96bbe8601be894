/*
 * Tracks jobs by game id in two tables. m_jobs, under m_lock, holds one current generation and
 * retry flag per id, which a stop or newer start replaces. m_running, under m_runningLock, holds
 * each generation whose job has not yet ended. A job is current while its generation is in m_jobs,
 * and it proceeds once no older generation of its id still runs, so a restarted job never overlaps
 * a stopped one that is winding down.
 */
#include "download/job_registry.h"

#include <chrono>

#include "download/job_report.h"

JobKey JobRegistry::Register(std::int32_t gameId, GameDownloadProgressCallback progress,
                             void* user)
{
    CTKAutoLock guard(m_lock);
    // A duplicate start is reported through the caller's callback and gets an empty key.
    // Generations count up across all ids, so a newer job always has the larger one.
    if (m_jobs.count(gameId)) {
        ReportProgress(progress, user, ProgressRecord(gameId, AlreadyRunning));
        return {};
    }
    const JobKey key{gameId, ++m_lastGeneration};
    m_jobs.emplace(gameId, Entry{key.generation, false});
    // Taken while m_lock is held; no code here takes the two locks in the other order.
    std::lock_guard<std::mutex> running(m_runningLock);
    m_running[gameId].insert(key.generation);
    return key;
}

void JobRegistry::Stop(std::int32_t gameId)
{
    {
        CTKAutoLock guard(m_lock);
        // Only the current entry goes. The job's running generation stays until the job calls
        // Ended.
        m_jobs.erase(gameId);
    }
    m_runningChanged.notify_all();  // a waiting job of that id ends its wait
}

void JobRegistry::Retry(std::int32_t gameId)
{
    CTKAutoLock guard(m_lock);
    auto it = m_jobs.find(gameId);
    // An id with no registered job ignores the request.
    if (it != m_jobs.end())
        it->second.retry = true;
}

void JobRegistry::StopAll()
{
    {
        CTKAutoLock guard(m_lock);
        m_jobs.clear();
    }
    m_runningChanged.notify_all();
}

bool JobRegistry::IsJobRegistered(std::int32_t gameId) const
{
    CTKAutoLock guard(m_lock);
    return m_jobs.count(gameId) != 0;
}

bool JobRegistry::IsRetryRequested(std::int32_t gameId) const
{
    CTKAutoLock guard(m_lock);
    auto it = m_jobs.find(gameId);
    return it != m_jobs.end() && it->second.retry;
}

bool JobRegistry::IsCurrent(const JobKey& key) const
{
    CTKAutoLock guard(m_lock);
    auto it = m_jobs.find(key.gameId);
    return it != m_jobs.end() && it->second.generation == key.generation;
}

bool JobRegistry::IsRetryRequested(const JobKey& key) const
{
    CTKAutoLock guard(m_lock);
    auto it = m_jobs.find(key.gameId);
    return it != m_jobs.end() && it->second.generation == key.generation && it->second.retry;
}

void JobRegistry::ClearRetryFlag(const JobKey& key)
{
    CTKAutoLock guard(m_lock);
    auto it = m_jobs.find(key.gameId);
    if (it != m_jobs.end() && it->second.generation == key.generation)
        it->second.retry = false;
}

void JobRegistry::Release(const JobKey& key)
{
    CTKAutoLock guard(m_lock);
    auto it = m_jobs.find(key.gameId);
    if (it != m_jobs.end() && it->second.generation == key.generation)
        m_jobs.erase(it);
}

void JobRegistry::Ended(const JobKey& key)
{
    {
        std::lock_guard<std::mutex> running(m_runningLock);
        auto it = m_running.find(key.gameId);
        if (it != m_running.end()) {
            it->second.erase(key.generation);
            if (it->second.empty())
                m_running.erase(it);
        }
    }
    m_runningChanged.notify_all();
}

bool JobRegistry::WaitForEarlierJobs(const JobKey& key)
{
    for (;;) {
        if (!IsCurrent(key))
            return false;
        std::unique_lock<std::mutex> running(m_runningLock);
        auto it = m_running.find(key.gameId);
        // Example: generation 3 was stopped but still runs when 5 starts, so m_running holds {3,
        // 5}. Generation 5 waits until Ended removes 3, then its own generation comes first and it
        // goes on.
        if (it == m_running.end() || it->second.empty() || *it->second.begin() >= key.generation)
            return true;
        // A stop notifies too; the period only bounds a missed wake-up between the two locks.
        m_runningChanged.wait_for(running, std::chrono::milliseconds(100));
    }
}
