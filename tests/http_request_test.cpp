/*
 * Tests HttpRequest, which runs on libcurl, against a TestHttpServer or a bare loopback socket.
 * Cases cover broken replies, a failure followed by a success on one object, a request replayed
 * after a kept connection dies, the size limit on text bodies, and connection reuse per thread
 * through ConnectionShares. ErrorText is checked in the form [code:text], where code is either a
 * libcurl result or an HTTP status. CurlGlobal brackets the whole test run with libcurl's global
 * init and cleanup.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/connection_shares.h"
#include "net/http_request.h"
#include "util/file_descriptor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace {

using namespace std::chrono_literals;
using test_support::FileExists;
using test_support::HttpRoute;
using test_support::TempDir;
using test_support::TestHttpServer;

// No service here, so the test program makes libcurl's global set-up itself.
class CurlGlobal : public ::testing::Environment {
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
    void TearDown() override { curl_global_cleanup(); }
};
// gtest takes ownership of the environment. Keeping the return value lets the registration happen
// during static initialisation, before any test runs.
const auto* const kCurlGlobal = ::testing::AddGlobalTestEnvironment(new CurlGlobal);

TEST(HttpRequest, BrokenRepliesFailAndRemoveTheFile)
{
    TestHttpServer server;
    ASSERT_TRUE(server.Start());
    TempDir dir;
    // 256 KiB, so both the drop after 1000 bytes and the stall after 10 bytes happen long before
    // the body ends.
    const std::string body(256 * 1024, 'q');

    HttpRoute dropped;
    dropped.body = body;
    dropped.dropAfter = 1000;
    server.SetRoute("/dropped", dropped);
    HttpRoute stalled;
    stalled.body = body;
    stalled.stallAfter = 10;  // well under the 100 B/s limit below
    server.SetRoute("/stalled", stalled);
    HttpRoute silent;
    silent.noReply = true;
    server.SetRoute("/silent", silent);

    const struct {
        const char* path;
        const char* error;
    } cases[] = {
        {"/dropped", "[18:Transferred a partial file]"},
        {"/stalled", "[28:Timeout was reached]"},
        {"/silent", "[52:Server returned nothing (no headers, no data)]"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        // Below 100 bytes per second for one second counts as a stall.
        request.SetLowSpeed(100, 1);  // a stalled reply is given up after a second
        const std::string path = dir.File("out");
        EXPECT_FALSE(request.DownloadToFile(server.Url(c.path), path, nullptr, nullptr)) << c.path;
        EXPECT_EQ(request.ErrorText(), c.error) << c.path;
        // Each failed download must remove the partly written output file.
        EXPECT_FALSE(FileExists(path)) << c.path;
    }
}

TEST(HttpRequest, OneObjectRunsRequestsInTurn)
{
    TestHttpServer server;
    ASSERT_TRUE(server.Start());
    server.SetBody("/ok", "fine");
    server.SetStatus("/missing", 404);
    HttpRequest request;
    std::string body;
    // A 404 makes FetchText fail and leaves the code in Status.
    EXPECT_FALSE(request.FetchText(server.Url("/missing"), body));
    EXPECT_EQ(request.ErrorText(), "[404:Not Found]");
    EXPECT_EQ(request.Status(), 404);
    EXPECT_TRUE(request.FetchText(server.Url("/ok"), body));
    EXPECT_EQ(body, "fine");
    EXPECT_EQ(request.ErrorText(), "") << "a success clears the last failure";
}

// Reads one request head from a connection; false when the client closed it.
bool ReadRequestHead(int fd)
{
    // Reads one byte at a time so nothing past the blank line that ends the head is consumed.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (read(fd, &c, 1) != 1)
            return false;
        head += c;
    }
    return true;
}

bool Send(int fd, const std::string& text)
{
    // A short write counts as a failure.
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A kept connection that dies under the second request: libcurl replays the request on a new
// connection, which answers 503. The text describes that answer, not the dead attempt.
TEST(HttpRequest, ErrorTextDescribesTheAnswerAfterAReplayedRequest)
{
    FileDescriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port is left at 0, so bind picks a free port, which getsockname then reads back for the
    // URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.Get(), 4), 0);
    ASSERT_EQ(getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    int connections = 0;
    std::thread server([&] {
        // The first connection answers one request, then reads the second and drops it with a
        // reset.
        FileDescriptor first(accept(listener.Get(), nullptr, nullptr));
        ++connections;
        if (!ReadRequestHead(first.Get()) ||
            !Send(first.Get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") ||
            !ReadRequestHead(first.Get()))
            return;
        const linger reset{1, 0};  // close with a reset
        // SO_LINGER with a zero timeout makes close send a reset instead of an orderly shutdown,
        // so the client sees the kept connection die under its second request.
        setsockopt(first.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        first.Close();
        // The replayed request arrives on a second connection and gets the 503.
        FileDescriptor second(accept(listener.Get(), nullptr, nullptr));
        ++connections;
        if (ReadRequestHead(second.Get()))
            Send(second.Get(), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    });

    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v";
    HttpRequest request;
    std::string body;
    EXPECT_TRUE(request.FetchText(url, body));
    EXPECT_EQ(body, "ok");
    EXPECT_FALSE(request.FetchText(url, body));
    server.join();
    EXPECT_EQ(connections, 2) << "the second request went out on the kept connection first";
    EXPECT_EQ(request.Status(), 503);
    EXPECT_EQ(request.ErrorText(), "[503:Service Unavailable]");
}

// An endless reply is cut off at the limit; the request fails with its own text.
TEST(HttpRequest, TextReplyOverTheLimitFails)
{
    TestHttpServer server;
    ASSERT_TRUE(server.Start());
    HttpRoute endless;
    // The provider returns true on every call, so the body never ends and only the client's limit
    // stops it.
    endless.handler = [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            static const std::string block(64 * 1024, 'x');
            return sink.write(block.data(), block.size());
        });
    };
    server.SetRoute("/endless", endless);
    // A body of exactly kMaxTextBody bytes, the largest a text reply may be.
    server.SetBody("/limit", std::string(HttpRequest::kMaxTextBody, 'y'));

    HttpRequest request;
    std::string body = "old";
    EXPECT_FALSE(request.FetchText(server.Url("/endless"), body));
    EXPECT_EQ(request.ErrorText(), "[23:Reply body larger than 16777216 bytes]");
    // On failure the output is cleared, even though it held "old" before the call.
    EXPECT_TRUE(body.empty());
    EXPECT_TRUE(request.FetchText(server.Url("/limit"), body)) << "exactly the limit is kept";
    EXPECT_EQ(body.size(), HttpRequest::kMaxTextBody);
}

// Requests of one thread reuse its connection; the thread's share goes when the thread ends.
TEST(ConnectionShares, ThreadReusesItsConnectionAndReleasesItAtItsEnd)
{
    TestHttpServer server;
    ASSERT_TRUE(server.Start());
    server.SetBody("/t", "time");
    ConnectionShares shares;
    std::size_t heldWhileRunning = 0;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            // Each request is built on the thread's share, so all three requests go over one
            // connection, as ConnectionCount shows.
            HttpRequest request(shares.ForCurrentThread());
            std::string body;
            EXPECT_TRUE(request.FetchText(server.Url("/t"), body));
        }
        // Read inside the thread, before its end releases the share.
        heldWhileRunning = shares.Count();
    });
    worker.join();
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_EQ(heldWhileRunning, 1u);
    EXPECT_EQ(shares.Count(), 0u);
}

}  // namespace
