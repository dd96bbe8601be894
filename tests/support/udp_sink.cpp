/*
 * Binds a UDP socket to the loopback address on a port the kernel picks and collects every
 * datagram on a background thread, so tests can count, wait for or read what arrived. The
 * constructor finishes binding before starting the thread, and the destructor sets the stop flag,
 * joins the thread, then closes the socket. The mutex guards the datagram list, and the condition
 * variable wakes WaitForCount after each append. Inflate is a standalone helper that decodes one
 * zlib stream.
 */
#include "tests/support/udp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

namespace test_support {

UdpSink::UdpSink()
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error("UdpSink: socket failed");
    // Zero initialization leaves the port at 0, so bind lets the kernel choose a free port, which
    // getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A throwing constructor never runs the destructor, so the socket must be closed here before
    // throwing.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_fd);
        throw std::runtime_error("UdpSink: bind failed");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread(&UdpSink::Run, this);
}

UdpSink::~UdpSink()
{
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
}

void UdpSink::Run()
{
    // 65536 bytes holds any IPv4 UDP payload, so recv never truncates a datagram.
    std::vector<char> buffer(65536);
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        // The 50 ms poll time-out bounds how long the destructor waits for the thread to notice
        // m_stop.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n < 0)
            continue;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_datagrams.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        m_arrived.notify_all();
    }
}

bool UdpSink::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_arrived.wait_for(guard, timeout, [&] { return m_datagrams.size() >= count; });
}

std::size_t UdpSink::Count() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_datagrams.size();
}

std::vector<std::string> UdpSink::Datagrams() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_datagrams;
}

void UdpSink::Clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_datagrams.clear();
}

std::optional<std::string> UdpSink::Inflate(const std::string& datagram)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    struct End {
        z_stream* stream;
        ~End() { inflateEnd(stream); }
    } end{&stream};
    // zlib's input pointer is non-const, but inflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datagram.data()));
    stream.avail_in = static_cast<uInt>(datagram.size());
    std::string out;
    char chunk[4096];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
        if (result == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    // Rejects streams cut short and datagrams carrying extra bytes after the stream's end.
    if (result != Z_STREAM_END || stream.avail_in != 0)
        return std::nullopt;
    return out;
}

}  // namespace test_support
