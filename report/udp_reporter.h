#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "report/reporter.h"

namespace tk_reporter {

// Sends each event as one UDP datagram to the event host (settings::EventHost()).
// Port 39600: the JSON text compressed as one zlib stream. Ports 39500 and 39700: nothing is
// sent. Any other port: the JSON text as it is.
class UdpReporter : public Reporter, public SimpleUploader::Helper {
public:
    static constexpr std::uint16_t kEventPort = 39600;
    // An event handed over just before the owner goes away (a click, a job's end) still
    // reaches the wire, without holding up the exit for long.
    static constexpr std::chrono::milliseconds kDrainOnExit{500};

    explicit UdpReporter(std::uint16_t port);
    // Sends what is queued (for at most kDrainOnExit), stops the sender, then closes the socket.
    ~UdpReporter() override;

    // Starts the sender when Init succeeded; call once.
    void Start();

    void OpenSocket() override { Init(1); }
    void CloseSocket() override { m_socket.Reset(); }
    void Send(const std::string& payload) override;

private:
    // 0 on success, else the error code.
    int SendDatagram(const void* data, std::size_t size);
};

}  // namespace tk_reporter
