#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "net/http_request.h"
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
const auto* const kCurlGlobal = ::testing::AddGlobalTestEnvironment(new CurlGlobal);

TEST(HttpRequest, BrokenRepliesFailAndRemoveTheFile)
{
    TestHttpServer server;
    ASSERT_TRUE(server.Start());
    TempDir dir;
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
        request.SetLowSpeed(100, 1);  // a stalled reply is given up after a second
        const std::string path = dir.File("out");
        EXPECT_FALSE(request.DownloadToFile(server.Url(c.path), path, nullptr, nullptr)) << c.path;
        EXPECT_EQ(request.ErrorText(), c.error) << c.path;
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
    EXPECT_FALSE(request.FetchText(server.Url("/missing"), body));
    EXPECT_EQ(request.ErrorText(), "[404:Not Found]");
    EXPECT_EQ(request.Status(), 404);
    EXPECT_TRUE(request.FetchText(server.Url("/ok"), body));
    EXPECT_EQ(body, "fine");
    EXPECT_EQ(request.ErrorText(), "") << "a success clears the last failure";
}

}  // namespace
