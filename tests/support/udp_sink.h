#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Receives UDP datagrams on 127.0.0.1 (a free port) on a thread of its own and keeps them in
// arrival order.
class UdpSink {
public:
    UdpSink();
    ~UdpSink();
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;

    std::uint16_t Port() const { return m_port; }

    // True once at least count datagrams have arrived; false on time-out.
    bool WaitForCount(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::size_t Count() const;
    std::vector<std::string> Datagrams() const;
    void Clear();

    // The content of one whole zlib stream; nullopt unless the datagram is exactly one stream.
    static std::optional<std::string> Inflate(const std::string& datagram);

private:
    void Run();

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    mutable std::condition_variable m_arrived;
    std::vector<std::string> m_datagrams;  // guarded by m_lock
    std::thread m_thread;
};

}  // namespace test_support
