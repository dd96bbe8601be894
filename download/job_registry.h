#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "download/download_types.h"
#include "util/tk_lock.h"

// One registration: a game id and the generation the registry gave it when the start was
// accepted. A later start of the same id gets a new generation, so a job can tell its own
// registration from a newer one.
struct JobKey {
    std::int32_t gameId = 0;
    std::uint64_t generation = 0;  // 0: no registration
};

// Which game ids have a download job, and whether a job waiting after Failed was asked to try
// again. Every operation holds m_lock for one look-up or update only.
class JobRegistry {
public:
    // Refuses an id that is registered, reporting AlreadyRunning to the callback (if any) under
    // the lock on the caller's thread; otherwise registers it with the retry flag clear. The
    // job of an accepted key counts as running until Ended.
    JobKey Register(std::int32_t gameId, GameDownloadProgressCallback progress, void* user);

    // By game id, whatever the generation (the manager's stop and retry operations).
    void Stop(std::int32_t gameId);   // removes the id if present
    void Retry(std::int32_t gameId);  // sets the retry flag of a registered id
    void StopAll();                   // every job reads as stopped

    bool IsJobRegistered(std::int32_t gameId) const;
    bool IsRetryRequested(std::int32_t gameId) const;  // false when the id is absent

    // A job's own registration: a stopped or replaced registration reads as gone.
    bool IsCurrent(const JobKey& key) const;
    bool IsRetryRequested(const JobKey& key) const;
    void ClearRetryFlag(const JobKey& key);
    void Release(const JobKey& key);  // removes the registration if it is still key's own

    // The job of key is over (or never ran): later jobs of its id stop waiting for it.
    void Ended(const JobKey& key);
    // Waits until every earlier job of key's id has ended; false as soon as key is no longer
    // current (the waiting job was stopped).
    bool WaitForEarlierJobs(const JobKey& key);

private:
    struct Entry {
        std::uint64_t generation = 0;
        bool retry = false;
    };

    mutable CTKCriticalSection m_lock;
    std::unordered_map<std::int32_t, Entry> m_jobs;  // guarded by m_lock
    std::uint64_t m_lastGeneration = 0;              // guarded by m_lock

    // Jobs not yet ended, per id. Taken after m_lock, never before it.
    mutable std::mutex m_runningLock;
    std::condition_variable m_runningChanged;
    std::map<std::int32_t, std::set<std::uint64_t>> m_running;  // guarded by m_runningLock
};
