/*
 * Sends each queued payload as one UDP datagram from the uploader's sender thread. The reporter is
 * also its own uploader's Helper, so that uploader calls back into Send. The constructor opens the
 * socket, Start launches the sender, and the destructor drains and stops the sender before closing
 * the socket.
 */
#include "report/udp_reporter.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <vector>

#include <zlib.h>

#include "util/debugger_output.h"

namespace tk_reporter {
namespace {

void DebuggerLine(const std::string& text)
{
    DebuggerOutput(text + "\n");
}

}  // namespace

UdpReporter::UdpReporter(std::uint16_t port)
    : Reporter(std::make_unique<SimpleUploader>(this), port)
{
    // Init runs here, so its outcome is already in m_errorState when Start checks it.
    Init(1);
}

UdpReporter::~UdpReporter()
{
    // The sender may be inside Send: stop it before the socket goes.
    if (m_uploader)
        m_uploader->StopThread(kDrainOnExit);
    CloseSocket();
}

void UdpReporter::Start()
{
    if (m_errorState == kReporterReady && m_uploader)
        m_uploader->StartUpload();
}

int UdpReporter::SendDatagram(const void* data, std::size_t size)
{
    // Without a resolved address a datagram to 0.0.0.0 would reach this machine instead.
    if (!HasAddress())
        return EADDRNOTAVAIL;
    ssize_t sent = ::sendto(m_socket.Get(), data, size, MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address);
    return sent > 0 ? 0 : errno;
}

void UdpReporter::Send(const std::string& payload)
{
    if (m_port == 39500 || m_port == 39700)
        return;
    if (m_port != kEventPort) {
        SendDatagram(payload.data(), payload.size());
        return;
    }
    DebuggerLine("TK_ES 上报采用zlib压缩");
    // compressBound gives the worst-case output size. compress then lowers size to the bytes it
    // actually wrote, and only those are sent.
    uLongf size = compressBound(static_cast<uLong>(payload.size()));
    std::vector<Bytef> buffer(size);
    if (compress(buffer.data(), &size, reinterpret_cast<const Bytef*>(payload.data()),
                 static_cast<uLong>(payload.size())) != Z_OK)
        return;
    int error = SendDatagram(buffer.data(), size);
    if (error != 0)
        DebuggerLine("TK_ES 上报zlib数据sendto错误,err:" + std::to_string(error));
}

}  // namespace tk_reporter
