#include "tests/support/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <strings.h>

namespace test_support {
namespace {

using namespace std::chrono_literals;

constexpr int kReadTimeoutMs = 5000;
constexpr int kWriteTimeoutMs = 5000;
// A kept-alive connection with no new request for this long is closed by WaitForRequest.
constexpr auto kKeepAliveIdle = 5s;
// The last allowed request is served with the close flag, so httplib ends the connection after it.
constexpr int kMaxRequestsPerConnection = 1000;
// Each connection holds a pool thread for its whole life, so at most this many are served at once.
constexpr int kServerThreads = 64;

// The socket of the connection the current server thread serves.
thread_local int t_socket = -1;
// The log entry of the request the current server thread handles.
thread_local std::shared_ptr<RecordedRequest> t_entry;

// Restarts poll after a signal interruption; hangup or error counts as ready, so the next recv
// reports the close instead of waiting out the timeout.
bool PollFor(int socket, short events, int timeoutMs)
{
    pollfd fd{socket, events, 0};
    for (;;) {
        const int ready = ::poll(&fd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && (fd.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

void Address(int socket, bool peer, std::string& ip, int& port)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int rc = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                        : ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0 || address.ss_family != AF_INET)
        return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
}

// A socket stream that keeps a copy of the bytes of each request head, so the log can show
// header lines in the order they were sent (the parsed form does not keep it).
class RecordingStream final : public httplib::Stream {
public:
    explicit RecordingStream(int socket) : m_socket(socket) {}

    bool is_readable() const override { return PollFor(m_socket, POLLIN, kReadTimeoutMs); }
    bool is_writable() const override { return PollFor(m_socket, POLLOUT, kWriteTimeoutMs); }

    // Fails with -1 when nothing arrives within kReadTimeoutMs. One recv may run past the head
    // into the body; Record stops at the empty line, so those extra bytes are ignored.
    ssize_t read(char* data, size_t size) override
    {
        if (!is_readable())
            return -1;
        ssize_t n;
        do {
            n = ::recv(m_socket, data, size, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0 && m_recording)
            m_head.append(data, static_cast<size_t>(n));
        return n;
    }

    ssize_t write(const char* data, size_t size) override
    {
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
            // that would end the test program.
            n = ::send(m_socket, data, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        Address(m_socket, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        Address(m_socket, false, ip, port);
    }
    socket_t socket() const override { return m_socket; }

    void BeginRequest()
    {
        m_head.clear();
        m_recording = true;
    }
    std::string TakeHead()
    {
        // Recording stops once the head is parsed, so body bytes read later are not copied.
        m_recording = false;
        return std::move(m_head);
    }

private:
    int m_socket;
    bool m_recording = false;
    std::string m_head;
};

}  // namespace

class TestHttpServer::Server final : public httplib::Server {
public:
    explicit Server(TestHttpServer& owner) : m_owner(owner)
    {
        new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
        set_tcp_nodelay(true);  // head and body go out in separate writes
        auto handle = [this](const httplib::Request& request, httplib::Response& response) {
            m_owner.Handle(request, response);
        };
        Get(".*", handle);
        Post(".*", handle);
        Put(".*", handle);
        Patch(".*", handle);
        Delete(".*", handle);
        Options(".*", handle);
    }

private:
    // One connection: requests in turn until the peer closes, the server stops or it idles.
    bool process_and_close_socket(socket_t socket) override
    {
        {
            std::lock_guard<std::mutex> lock(m_owner.m_mutex);
            // Counted per connection, not per request, so tests can see whether requests shared a
            // keep-alive connection.
            ++m_owner.m_connections;
        }
        t_socket = socket;
        RecordingStream stream(socket);
        bool ok = true;
        for (int i = 0; ok && i < kMaxRequestsPerConnection; ++i) {
            if (!m_owner.WaitForRequest(socket))
                break;
            stream.BeginRequest();
            bool closed = false;
            // The callback runs once the head is parsed and before routing, so the log entry
            // exists and t_entry is set by the time Handle runs.
            ok = process_request(stream, i + 1 == kMaxRequestsPerConnection, closed,
                                 [&](httplib::Request& request) {
                                     m_owner.Record(request, stream.TakeHead());
                                 });
            t_entry.reset();
            if (closed)
                break;
        }
        t_socket = -1;
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
        return ok;
    }

    TestHttpServer& m_owner;
};

// Matches the name case-insensitively against the whole text before the first colon, returns the
// first match and strips leading spaces and tabs: name "range" on "Range:  bytes=0-9" gives
// "bytes=0-9".
std::optional<std::string> RecordedRequest::Header(const std::string& name) const
{
    for (const std::string& line : headerLines) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon != name.size() ||
            ::strncasecmp(line.c_str(), name.c_str(), colon) != 0)
            continue;
        size_t start = colon + 1;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
            ++start;
        return line.substr(start);
    }
    return std::nullopt;
}

TestHttpServer::TestHttpServer() = default;

TestHttpServer::~TestHttpServer()
{
    Stop();
}

bool TestHttpServer::Start()
{
    // A second Start replaces the running server; routes and the request log are kept, and the
    // connection count restarts at zero.
    Stop();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
        m_connections = 0;
    }
    m_server = std::make_unique<Server>(*this);
    const int port = m_server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        m_server.reset();
        return false;
    }
    m_port = port;
    m_listener = std::thread([this] { m_server->listen_after_bind(); });
    // stop() only works once the accept loop runs.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!m_server->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return m_server->is_running();
}

void TestHttpServer::Stop()
{
    if (!m_server)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before stop so that Pause and WaitForRequest return and the connections' pool
        // threads can finish while the server shuts down.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_server->stop();
    if (m_listener.joinable())
        m_listener.join();
    m_server.reset();
}

std::string TestHttpServer::BaseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string TestHttpServer::Url(const std::string& path) const
{
    return BaseUrl() + path;
}

void TestHttpServer::SetRoute(const std::string& path, HttpRoute route)
{
    // Stored as a shared pointer to const, so a reply in progress keeps the route it started with
    // after a replacement or RemoveRoute.
    auto shared = std::make_shared<const HttpRoute>(std::move(route));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path] = std::move(shared);
}

void TestHttpServer::SetBody(const std::string& path, std::string body, int status)
{
    HttpRoute route;
    route.status = status;
    route.body = std::move(body);
    SetRoute(path, std::move(route));
}

void TestHttpServer::RemoveRoute(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes.erase(path);
}

void TestHttpServer::ReleaseStalls()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_stallGeneration;
    }
    m_wake.notify_all();
}

std::vector<RecordedRequest> TestHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordedRequest> copy;
    copy.reserve(m_log.size());
    for (const auto& entry : m_log)
        copy.push_back(*entry);
    return copy;
}

std::vector<RecordedRequest> TestHttpServer::RequestsFor(const std::string& path) const
{
    std::vector<RecordedRequest> all = Requests();
    // Compares path, which carries no query string, so a request for "/a?x=1" counts as "/a".
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const RecordedRequest& r) { return r.path != path; }),
              all.end());
    return all;
}

std::size_t TestHttpServer::RequestCount(const std::string& path) const
{
    return RequestsFor(path).size();
}

void TestHttpServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

std::size_t TestHttpServer::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

bool TestHttpServer::Pause(std::chrono::milliseconds limit, bool stall)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const unsigned generation = m_stallGeneration;
    auto interrupted = [&] { return m_stopping || (stall && m_stallGeneration != generation); };
    if (stall) {
        // A stall has no time limit: it ends only on Stop or ReleaseStalls and always reports
        // false.
        m_wake.wait(lock, interrupted);
        return false;
    }
    // True only when the whole limit passed: a 200 ms delay with no Stop waits 200 ms and gives
    // true, while a Stop during it gives false.
    return !m_wake.wait_for(lock, limit, interrupted);
}

bool TestHttpServer::WaitForRequest(int socket)
{
    const auto idleUntil = std::chrono::steady_clock::now() + kKeepAliveIdle;
    while (std::chrono::steady_clock::now() < idleUntil) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return false;
        }
        if (PollFor(socket, POLLIN, 50)) {
            char byte;
            // MSG_PEEK leaves the byte in place for httplib to read as part of the request.
            const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            return n > 0;  // 0: the peer closed the connection
        }
    }
    return false;
}

void TestHttpServer::Record(const httplib::Request& request, const std::string& head)
{
    auto entry = std::make_shared<RecordedRequest>();
    entry->method = request.method;
    entry->target = request.target;
    entry->path = request.path;
    entry->received = std::chrono::steady_clock::now();
    // The head is the request line, the header lines and an empty line.
    size_t start = head.find('\n');
    // Skips the request line: "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" yields the single line "Host:
    // x", and a head without any newline gives no header lines.
    while (start != std::string::npos) {
        ++start;
        size_t end = head.find('\n', start);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(start, end - start);
        // Trailing carriage returns are dropped, and the first empty line ends the head, since
        // later bytes may belong to the body.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        entry->headerLines.push_back(std::move(line));
        start = end < head.size() ? end : std::string::npos;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.push_back(entry);
    t_entry = std::move(entry);
}

void TestHttpServer::Handle(const httplib::Request& request, httplib::Response& response)
{
    std::shared_ptr<const HttpRoute> route;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The body is attached here because the handler runs only after httplib has read it.
        if (t_entry)
            t_entry->body = request.body;
        auto found = m_routes.find(request.path);
        if (found != m_routes.end())
            route = found->second;
    }
    if (!route) {
        response.status = 404;
        return;
    }
    if (route->delay.count() > 0 && !Pause(route->delay)) {
        ::shutdown(t_socket, SHUT_RDWR);  // stopping: give up on this reply
        return;
    }
    // Shutting down both directions ends the connection with no response at all.
    if (route->noReply) {
        ::shutdown(t_socket, SHUT_RDWR);
        return;
    }
    if (route->handler) {
        // A handler route answers on its own; the route's status, headers, redirect and body are
        // not used.
        route->handler(request, response);
        return;
    }

    response.status = route->status;
    for (const auto& [name, value] : route->headers)
        response.set_header(name, value);
    if (!route->redirectTo.empty()) {
        response.set_header("Location", route->redirectTo);
        // A redirect paired with a non-3xx status such as 200 is sent as 302.
        if (route->status < 300 || route->status > 399)
            response.status = 302;
    }

    const bool streamed = route->stallAfter || route->dropAfter || route->chunked ||
                          route->chunkPause.count() > 0;
    if (!streamed) {
        response.set_content(route->body, route->contentType);
        return;
    }
    // Bytes sent before the reply stalls or drops.
    size_t limit = route->body.size();
    // A 1000-byte body with stallAfter 300 sends 300 bytes and then stalls.
    if (route->stallAfter)
        limit = std::min(limit, *route->stallAfter);
    if (route->dropAfter)
        limit = std::min(limit, *route->dropAfter);
    const bool cut = route->stallAfter || route->dropAfter;
    const size_t piece = std::max<size_t>(route->chunkSize, 1);

    auto provide = [this, route, limit, cut, piece](size_t offset, httplib::DataSink& sink) {
        if (offset >= limit) {
            // With both limits set the connection drops at once without stalling; a lone stall
            // waits for ReleaseStalls or Stop and then drops the connection too.
            if (route->stallAfter && !route->dropAfter)
                Pause(0ms, true);
            if (cut)
                return false;  // closes the connection mid-body
            sink.done();
            return true;
        }
        const size_t length = std::min(piece, limit - offset);
        if (!sink.write(route->body.data() + offset, length))
            return false;
        // Pauses between pieces; a Stop during the pause aborts the reply.
        if (route->chunkPause.count() > 0 && !Pause(route->chunkPause))
            return false;
        return true;
    };
    if (route->chunked) {
        response.set_chunked_content_provider(route->contentType, provide);
    } else {
        // The declared length is the full body, so a cut leaves the client short of it; chunked
        // replies carry no length and end only through done().
        response.set_content_provider(
            route->body.size(), route->contentType,
            [provide](size_t offset, size_t, httplib::DataSink& sink) {
                return provide(offset, sink);
            });
    }
}

}  // namespace test_support
