#include "net/connection_shares.h"

#include <algorithm>
#include <new>
#include <vector>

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

// The shares of one ConnectionShares; ending threads reach it through weak references, so it
// may go before or after them.
struct ConnectionShares::State {
    mutable std::mutex mutex;  // guards shares; held for look-ups only
    std::unordered_map<std::thread::id, std::unique_ptr<Share>> shares;

    // Takes the share of thread self out; the caller destroys it outside the lock.
    std::unique_ptr<Share> Take(std::thread::id self)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = shares.find(self);
        if (found == shares.end())
            return nullptr;
        std::unique_ptr<Share> share = std::move(found->second);
        shares.erase(found);
        return share;
    }
};

namespace {

// Per thread: the states that hold a share of this thread, released at thread end (after the
// thread's own objects, so no request of the thread still uses a share).
class ThreadExit {
public:
    ~ThreadExit()
    {
        const std::thread::id self = std::this_thread::get_id();
        for (const auto& weak : m_states) {
            if (auto state = weak.lock())
                state->Take(self).reset();
        }
    }
    void Add(const std::shared_ptr<ConnectionShares::State>& state)
    {
        std::erase_if(m_states, [](const auto& weak) { return weak.expired(); });
        m_states.push_back(state);
    }

private:
    std::vector<std::weak_ptr<ConnectionShares::State>> m_states;
};

thread_local ThreadExit t_exit;

}  // namespace

ConnectionShares::ConnectionShares() : m_state(std::make_shared<State>()) {}
ConnectionShares::~ConnectionShares()
{
    // Released here, not by whichever ending thread happens to hold the state last.
    std::unordered_map<std::thread::id, std::unique_ptr<Share>> shares;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    shares.swap(m_state->shares);
}

CURLSH* ConnectionShares::ForCurrentThread() noexcept
{
    try {
        const std::thread::id self = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            auto found = m_state->shares.find(self);
            if (found != m_state->shares.end())
                return found->second->handle;
        }
        // Made outside the lock; only this thread can add an entry under its own id.
        std::unique_ptr<Share> share(new (std::nothrow) Share);
        if (!share || !share->Init())
            return nullptr;
        t_exit.Add(m_state);
        std::lock_guard<std::mutex> lock(m_state->mutex);
        CURLSH* handle = share->handle;
        m_state->shares.emplace(self, std::move(share));
        return handle;
    } catch (...) {
        return nullptr;
    }
}

std::size_t ConnectionShares::Count() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->shares.size();
}
