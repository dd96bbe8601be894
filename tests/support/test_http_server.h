#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace test_support {

// How the server answers one path. Defaults: 200 with an empty body.
struct HttpRoute {
    int status = 200;
    std::string body;
    std::string contentType = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers;  // extra reply header fields

    std::chrono::milliseconds delay{0};  // wait before answering at all
    std::string redirectTo;  // Location (a path or any address); 302 unless status is 3xx
    bool noReply = false;    // close the connection without a reply

    // Body delivery. With stallAfter, that many body bytes are sent, then the reply stalls
    // until ReleaseStalls() or Stop() and the connection is closed. With dropAfter, that many
    // body bytes are sent and the connection is closed at once.
    std::optional<std::size_t> stallAfter;
    std::optional<std::size_t> dropAfter;
    bool chunked = false;                     // chunked coding instead of Content-Length
    std::size_t chunkSize = 64 * 1024;        // bytes per write
    std::chrono::milliseconds chunkPause{0};  // pause after each write (a slow server)

    // Full control: when set, it makes the reply (only delay is applied before it).
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
};

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;                    // request target as sent, query included
    std::string path;                      // decoded path without the query
    std::vector<std::string> headerLines;  // "Name: value" exactly as received, in order
    std::string body;
    std::chrono::steady_clock::time_point received;

    // Value of the first header field with this name (case-insensitive), if any.
    std::optional<std::string> Header(const std::string& name) const;
};

// An HTTP/1.1 server on 127.0.0.1 and a free port, with per-path answers and a log of what
// clients sent. Keeps connections alive between requests. Unknown paths get 404.
class TestHttpServer {
public:
    TestHttpServer();
    ~TestHttpServer();  // stops
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    bool Start();  // false when no port could be bound
    void Stop();   // ends stalls and delays, closes every connection, waits for all threads

    int Port() const { return m_port; }
    std::string BaseUrl() const;                       // "http://127.0.0.1:PORT"
    std::string Url(const std::string& path) const;    // BaseUrl() + path

    void SetRoute(const std::string& path, HttpRoute route);
    void SetBody(const std::string& path, std::string body, int status = 200);
    void SetStatus(const std::string& path, int status) { SetBody(path, {}, status); }
    void RemoveRoute(const std::string& path);
    void ReleaseStalls();  // stalled replies close their connection now

    std::vector<RecordedRequest> Requests() const;
    std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
    std::size_t RequestCount(const std::string& path) const;
    void ClearRequests();
    std::size_t ConnectionCount() const;  // connections accepted since Start

private:
    class Server;
    friend class Server;

    void Handle(const httplib::Request& request, httplib::Response& response);
    void Record(const httplib::Request& request, const std::string& head);
    bool WaitForRequest(int socket);
    // Sleeps up to limit or until the server stops (or, when stall is set, stalls are released).
    // True when it slept the whole time.
    bool Pause(std::chrono::milliseconds limit, bool stall = false);

    std::unique_ptr<Server> m_server;
    std::thread m_listener;
    int m_port = 0;

    mutable std::mutex m_mutex;  // guards everything below
    std::condition_variable m_wake;
    bool m_stopping = false;
    unsigned m_stallGeneration = 0;
    std::map<std::string, std::shared_ptr<const HttpRoute>> m_routes;
    std::vector<std::shared_ptr<RecordedRequest>> m_log;
    std::size_t m_connections = 0;
};

}  // namespace test_support
