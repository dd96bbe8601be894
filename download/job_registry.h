#pragma once

#include <cstdint>
#include <unordered_map>

#include "download/download_types.h"
#include "util/tk_lock.h"

// Which game ids have a download job, and whether a job waiting after Failed was asked to try
// again. Every operation holds m_lock for one look-up or update only.
class JobRegistry {
public:
    // Refuses an id that is registered, reporting AlreadyRunning to the callback (if any) under
    // the lock on the caller's thread; otherwise registers it with the retry flag clear.
    bool Register(std::int32_t gameId, GameDownloadProgressCallback progress, void* user);

    bool StopDownload(std::int32_t gameId);  // removes the id if present; always true
    bool StopUpdate(std::int32_t gameId);    // same as StopDownload
    bool RetryDownload(std::int32_t gameId); // sets the retry flag of a registered id; always true

    bool IsJobRegistered(std::int32_t gameId);
    bool IsRetryRequested(std::int32_t gameId);  // false when the id is absent
    void ClearRetryFlag(std::int32_t gameId);

protected:
    std::unordered_map<std::int32_t, bool> m_jobs;  // guarded by m_lock; value is the retry flag
    CTKCriticalSection m_lock;
};
