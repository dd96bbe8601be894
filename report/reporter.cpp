/*
 * Holds the network state that the transports share. SocketHandle is a move-only owner of one
 * descriptor. Init opens a datagram or stream socket and fills the IPv4 destination from m_host
 * and m_port. Report copies two maps into a ReportData and passes it to the uploader through one
 * of three push calls. Failures are not thrown: they are left in m_errorState for callers such as
 * Start to check.
 */
#include "report/reporter.h"

#include <cerrno>
#include <cstdlib>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "report/report_data.h"
#include "util/settings.h"

namespace tk_reporter {
namespace {

// Tests receive events on a port of their own: QUILLANE_EVENT_PORT redirects every datagram
// to that port while the reporter's own port still chooses the wire form.
std::uint16_t DestinationPort(std::uint16_t port)
{
    const char* value = std::getenv("QUILLANE_EVENT_PORT");
    if (!value || !*value)
        return port;
    char* end = nullptr;
    long parsed = std::strtol(value, &end, 10);
    // Accepts only a complete decimal number in 1..65535, so "70000", "12ab" or "0" fall back to
    // port.
    return *end == '\0' && parsed > 0 && parsed <= 65535 ? static_cast<std::uint16_t>(parsed)
                                                         : port;
}

in_addr_t Resolve(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    // An empty host or a failed lookup gives 0, which HasAddress treats as unresolved.
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return 0;
    in_addr_t address = 0;
    // Only the first result of the lookup is used.
    if (result->ai_family == AF_INET && result->ai_addr)
        address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return address;
}

}  // namespace

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept
{
    // Without this guard, a self-move would close the descriptor it is about to take back.
    if (this != &other) {
        Reset();
        m_fd = other.Release();
    }
    return *this;
}

int SocketHandle::Release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void SocketHandle::Reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

Reporter::Reporter(std::unique_ptr<SimpleUploader> uploader, std::uint16_t port)
    : m_port(port), m_host(settings::EventHost()), m_uploader(std::move(uploader))
{
}

Reporter::~Reporter() = default;

void Reporter::Init(int transportType)
{
    if (transportType != 1 && transportType != 2) {
        m_errorState = kReporterBadTransport;
        return;
    }
    // Closes any earlier socket first, so a repeated Init does not leak the old descriptor.
    m_socket.Reset();
    int fd = ::socket(AF_INET, (transportType == 1 ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_errorState = kReporterSocketFailed;
        return;
    }
    m_socket = SocketHandle(fd);
    m_address = sockaddr_in{};
    m_address.sin_family = AF_INET;
    // Only the destination uses the override, and m_port itself stays unchanged.
    m_address.sin_port = htons(DestinationPort(m_port));
    m_address.sin_addr.s_addr = Resolve(m_host);
    m_errorState = kReporterReady;
}

void Reporter::Report(const std::map<std::u16string, std::int32_t>& numbers,
                      const std::map<std::u16string, std::u16string>& strings)
{
    ReportData data;
    // Maps iterate in key order, so fields enter the event sorted by name, and map keys are unique
    // so no field is overwritten.
    for (const auto& [name, text] : strings)
        data.SetString(name, text);
    for (const auto& [name, value] : numbers)
        data.SetNumber(name, value);
    if (!m_uploader)
        return;
    const bool hasStrings = !data.Strings().empty();
    const bool hasNumbers = !data.Numbers().empty();
    // Chooses by which parts hold fields. An event with no fields at all matches no branch and is
    // dropped.
    if (hasStrings && hasNumbers)
        m_uploader->PushBoth(data.Strings(), data.Numbers());
    else if (hasNumbers)
        m_uploader->PushNumbers(data.Numbers());
    else if (hasStrings)
        m_uploader->PushStrings(data.Strings());
}

}  // namespace tk_reporter
