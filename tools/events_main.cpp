// quillane-events: a UDP sink for usage events. Each datagram is one zlib stream holding one
// JSON object; it is printed as one compact line on standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

constexpr size_t kMaxDatagram = 65536;
constexpr size_t kMaxInflated = 16 * 1024 * 1024;

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

class Inflater {
public:
    Inflater() { m_ok = inflateInit(&m_stream) == Z_OK; }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater()
    {
        if (m_ok)
            inflateEnd(&m_stream);
    }

    // The whole input must be exactly one complete zlib stream.
    std::optional<std::string> Inflate(const unsigned char* data, size_t size, std::string& error)
    {
        if (!m_ok || inflateReset(&m_stream) != Z_OK) {
            error = "zlib cannot start";
            return std::nullopt;
        }
        std::string out;
        char buffer[16384];
        m_stream.next_in = const_cast<unsigned char*>(data);
        m_stream.avail_in = static_cast<uInt>(size);
        int rc = Z_OK;
        while (rc == Z_OK) {
            m_stream.next_out = reinterpret_cast<unsigned char*>(buffer);
            m_stream.avail_out = sizeof buffer;
            rc = inflate(&m_stream, Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - m_stream.avail_out);
            if (out.size() > kMaxInflated) {
                error = "inflates to more than 16 MiB";
                return std::nullopt;
            }
            if (rc == Z_BUF_ERROR && m_stream.avail_in == 0)
                break;  // input ended inside the stream
        }
        if (rc != Z_STREAM_END) {
            error = std::string("not a complete zlib stream") + (m_stream.msg ? std::string(" (") + m_stream.msg + ")" : "");
            return std::nullopt;
        }
        if (m_stream.avail_in != 0) {
            error = "bytes after the end of the zlib stream";
            return std::nullopt;
        }
        return out;
    }

private:
    z_stream m_stream{};
    bool m_ok = false;
};

std::optional<std::string> CompactJson(const std::string& text, std::string& error)
{
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    if (document.HasParseError()) {
        error = std::string("not JSON: ") + rapidjson::GetParseError_En(document.GetParseError()) + " at offset " +
                std::to_string(document.GetErrorOffset());
        return std::nullopt;
    }
    if (!document.IsObject()) {
        error = "JSON that is not an object";
        return std::nullopt;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

int main(int argc, char** argv)
{
    if (tools::AnswerVersion(argc, argv, "quillane-events"))
        return 0;
    std::string host = "127.0.0.1";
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
            if (*end || port < 0 || port > 65535)
                port = -2;
        } else {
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
    socklen_t length = sizeof address;
    ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length);

    // No SA_RESTART: a stop signal ends the blocking receive.
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::fprintf(stderr, "quillane-events: listening on %s port %d\n", host.c_str(), ntohs(address.sin_port));
    std::fflush(stderr);

    Inflater inflater;
    std::vector<unsigned char> datagram(kMaxDatagram);
    while (!g_stop) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(socket.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "quillane-events: receive failed: %s\n", std::strerror(errno));
            return 1;
        }
        std::string error;
        std::optional<std::string> text = inflater.Inflate(datagram.data(), static_cast<size_t>(n), error);
        std::optional<std::string> line;
        if (text)
            line = CompactJson(*text, error);
        if (!line) {
            char peer[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
            std::fprintf(stderr, "quillane-events: skipped a datagram of %zd bytes from %s:%d: %s\n", n, peer,
                         ntohs(from.sin_port), error.c_str());
            std::fflush(stderr);
            continue;
        }
        std::fwrite(line->data(), 1, line->size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return 0;
}
