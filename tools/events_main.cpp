// quillane-events: a UDP sink for usage events. Each datagram is one zlib stream holding one
// JSON object; it is printed as one compact line on standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/event_datagram.h"
#include "tools/tool_support.h"
#include "util/file_descriptor.h"

namespace {

constexpr const char* kUsage =
    "usage: quillane-events [--host 127.0.0.1] --port N\n"
    "\n"
    "Receives usage events as UDP datagrams (each one zlib stream holding one JSON object)\n"
    "and prints every event as one compact JSON line on standard output. Datagrams that\n"
    "do not inflate or parse are reported on standard error and skipped. --port 0 takes\n"
    "any free port; the port taken is named on standard error. Stops on SIGINT or SIGTERM.\n";

// Covers the largest IPv4 UDP payload, so recvfrom never cuts a datagram short.
constexpr size_t kMaxDatagram = 65536;

// The handler writes it and the loop reads it before each receive; sig_atomic_t is the type a
// signal handler may write to.
volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv)
{
    if (tools::AnswerVersion(argc, argv, "quillane-events"))
        return 0;
    std::string host = "127.0.0.1";
    // -1 marks that --port was not given, and -2 that an argument was bad. A -2 stops parsing at
    // once. A -1 is tested only after the loop, which makes --port required.
    long port = -1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--host" && i + 1 < argc) {
            host = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            // Rejects trailing text and values outside 0 to 65535: "8x", "-1" and "70000" all
            // become -2.
            if (*end || port < 0 || port > 65535)
                port = -2;
        } else {
            // An unknown argument lands here, and so does --host or --port given as the last word
            // without its value.
            port = -2;
        }
        if (port == -2) {
            std::fprintf(stderr, "quillane-events: bad argument %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    if (port < 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The range check during parsing keeps this cast lossless.
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "quillane-events: not an IPv4 address: %s\n", host.c_str());
        return 2;
    }
    FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid() || ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "quillane-events: cannot listen on %s port %ld: %s\n", host.c_str(), port,
                     std::strerror(errno));
        return 1;
    }
    // With --port 0 the kernel picks the port, and getsockname reads it back so the listening
    // message names the port actually bound.
    socklen_t length = sizeof address;
    ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length);

    // No SA_RESTART: a stop signal ends the blocking receive.
    struct sigaction action{};
    // sa_flags stays zero from the value-initialisation, which is what leaves SA_RESTART off.
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::fprintf(stderr, "quillane-events: listening on %s port %d\n", host.c_str(), ntohs(address.sin_port));
    std::fflush(stderr);

    std::vector<unsigned char> datagram(kMaxDatagram);
    while (!g_stop) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(socket.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (n < 0) {
            // After a stop signal the loop condition sees g_stop, and main returns 0.
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "quillane-events: receive failed: %s\n", std::strerror(errno));
            return 1;
        }
        std::string error;
        std::optional<std::string> line = tools::DecodeEventDatagram(datagram.data(), static_cast<size_t>(n), error);
        if (!line) {
            // Starts as "?" so the message still names a peer if inet_ntop fails.
            char peer[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
            std::fprintf(stderr, "quillane-events: skipped a datagram of %zd bytes from %s:%d: %s\n", n, peer,
                         ntohs(from.sin_port), error.c_str());
            std::fflush(stderr);
            continue;
        }
        std::fwrite(line->data(), 1, line->size(), stdout);
        std::fputc('\n', stdout);
        // Flushing after each line lets a reader on a pipe see every event as it arrives, not only
        // when the buffer fills.
        std::fflush(stdout);
    }
    return 0;
}
