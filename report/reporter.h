#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>

#include "report/uploader.h"

namespace tk_reporter {

// Owns one socket descriptor; move-only.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(int fd) : m_fd(fd) {}
    ~SocketHandle() { Reset(); }
    SocketHandle(SocketHandle&& other) noexcept : m_fd(other.Release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept;
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    int Get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int Release();
    void Reset();

private:
    int m_fd = -1;
};

// Error states set by Init.
enum : int {
    kReporterReady = 0,
    kReporterBadTransport = 1,
    kReporterSocketLibraryFailed = 2,
    kReporterSocketFailed = 3,
};

// Network settings and the Report operation shared by the transports. Init, SetHost, SetPort and
// SetOption are not synchronised: call them during construction only.
class Reporter {
public:
    Reporter(std::unique_ptr<SimpleUploader> uploader, std::uint16_t port);
    virtual ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    virtual void SetOption(int option) { m_option = option; }
    // transportType 1 = datagram, 2 = stream; resolves the host once (IPv4).
    virtual void Init(int transportType);
    // Host and port take effect at the next Init.
    virtual void SetHost(const std::string& host) { m_host = host; }
    virtual void SetPort(std::uint16_t port) { m_port = port; }
    virtual void OpenSocket() = 0;
    virtual void CloseSocket() = 0;

    // Copies the event into the uploader's queue and returns; events without fields are dropped.
    void Report(const std::map<std::u16string, std::int32_t>& numbers,
                const std::map<std::u16string, std::u16string>& strings);

    int Option() const { return m_option; }
    int ErrorState() const { return m_errorState; }
    std::uint16_t Port() const { return m_port; }
    const std::string& Host() const { return m_host; }
    // False when the host did not resolve (or resolved to 0.0.0.0).
    bool HasAddress() const { return m_address.sin_addr.s_addr != 0; }
    SimpleUploader* GetUploader() const { return m_uploader.get(); }

protected:
    int m_option = 0;
    int m_errorState = kReporterReady;
    std::uint16_t m_port;
    SocketHandle m_socket;
    sockaddr_in m_address{};
    std::string m_host;
    std::unique_ptr<SimpleUploader> m_uploader;  // may be null
};

}  // namespace tk_reporter
