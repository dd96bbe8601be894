#include "net/connection_shares.h"

#include <new>

struct ConnectionShares::Share {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];  // one per kind of shared data

    Share() = default;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share()
    {
        if (handle != nullptr)
            curl_share_cleanup(handle);
    }

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST)
            static_cast<Share*>(user)->locks[data].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user)
    {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST)
            static_cast<Share*>(user)->locks[data].unlock();
    }

    bool Init()
    {
        handle = curl_share_init();
        return handle != nullptr &&
               curl_share_setopt(handle, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
               curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::Lock) == CURLSHE_OK &&
               curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock) == CURLSHE_OK &&
               curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
               curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    }
};

ConnectionShares::ConnectionShares() = default;
ConnectionShares::~ConnectionShares() = default;

CURLSH* ConnectionShares::ForCurrentThread() noexcept
{
    try {
        const std::thread::id self = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto found = m_shares.find(self);
            if (found != m_shares.end())
                return found->second->handle;
        }
        // Made outside the lock; only this thread can add an entry under its own id.
        std::unique_ptr<Share> share(new (std::nothrow) Share);
        if (!share || !share->Init())
            return nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        CURLSH* handle = share->handle;
        m_shares.emplace(self, std::move(share));
        return handle;
    } catch (...) {
        return nullptr;
    }
}
