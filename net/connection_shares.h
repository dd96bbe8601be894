#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>

// One libcurl share object per thread, holding that thread's connection and name caches, so
// consecutive requests of a thread to the same host reuse the connection. libcurl does not
// support one connection cache used by concurrent threads, hence one share per thread. A
// thread's share (and its open connections) is released when the thread ends.
class ConnectionShares {
public:
    ConnectionShares();
    ~ConnectionShares();  // closes the cached connections; no request may be running
    ConnectionShares(const ConnectionShares&) = delete;
    ConnectionShares& operator=(const ConnectionShares&) = delete;

    // The calling thread's share, created on first use; null when it cannot be made.
    CURLSH* ForCurrentThread() noexcept;

    std::size_t Count() const;  // shares held now (threads that have used this and still run)

    struct Share;  // internal, named here for the thread-end hook
    struct State;

private:
    std::shared_ptr<State> m_state;
};
