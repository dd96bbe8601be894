#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>

// One libcurl share object per thread, holding that thread's connection and name caches, so
// consecutive requests of a thread to the same host reuse the connection. libcurl does not
// support one connection cache used by concurrent threads, hence one share per thread.
class ConnectionShares {
public:
    ConnectionShares();
    ~ConnectionShares();  // closes the cached connections; no request may be running
    ConnectionShares(const ConnectionShares&) = delete;
    ConnectionShares& operator=(const ConnectionShares&) = delete;

    // The calling thread's share, created on first use; null when it cannot be made.
    CURLSH* ForCurrentThread() noexcept;

private:
    struct Share;

    std::mutex m_mutex;  // guards m_shares; held for look-ups only
    std::unordered_map<std::thread::id, std::unique_ptr<Share>> m_shares;
};
