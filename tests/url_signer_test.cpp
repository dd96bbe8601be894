/*
 * Tests the client's time and signing helpers. ParseServerTime takes an integer "time" from a JSON
 * object and gives 0 otherwise. GetServerTime asks the address in QUILLANE_TIME_URL on each call
 * and uses the local clock when the answer is unusable. Signed addresses join a twelve-digit
 * local-time stamp, the MD5 of key + stamp + path, and the path. A local HTTP server records what
 * the client sends, and scoped helpers set the environment for each test.
 */
#include "download/url_signer.h"
#include "util/md5.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "download/manifest.h"
#include "tests/support/env_override.h"
#include "tests/support/test_http_server.h"

namespace {

// Only an object whose "time" is a number that fits a 64-bit integer is read. A whole float such
// as 1.7e9 is accepted; strings, booleans, null, 1e30, arrays and bare numbers give 0, the same
// value as an explicit zero.
TEST(ParseServerTime, ReadsTimeOrGivesZero)
{
    const struct {
        const char* body;
        std::int64_t expected;
    } kCases[] = {
        {R"({"time":1700000000})", 1700000000},
        {R"({"time":1700000000,"zone":"x"})", 1700000000},
        {R"({"time":1.7e9})", 1700000000},
        {R"({"time":-5})", -5},
        {R"({"time":0})", 0},
        {R"({"time":"1700000000"})", 0},
        {R"({"time":true})", 0},
        {R"({"time":null})", 0},
        {R"({"time":1e30})", 0},
        {R"({"other":1})", 0},
        {R"([1700000000])", 0},
        {"1700000000", 0},
        {"not json", 0},
        {"", 0},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(ParseServerTime(c.body), c.expected) << c.body;
}

TEST(GetServerTime, ServiceReplyOrTheLocalClock)
{
    test_support::TestHttpServer server;
    ASSERT_TRUE(server.Start());
    test_support::ScopedEnv env;
    env.Set("QUILLANE_TIME_URL", server.Url("/"));
    const struct {
        int status;
        const char* body;
        std::int64_t expected;  // 0: the local clock
    } kCases[] = {
        {200, R"({"time":1609459500})", 1609459500},
        {500, R"({"time":1609459500})", 0},
        {206, R"({"time":1609459500})", 0},
        {200, R"({"time":0})", 0},
        {200, R"({"time":"1609459500"})", 0},
        {200, R"({"zone":1})", 0},
        {200, "<html>", 0},
        {200, "", 0},
    };
    for (const auto& c : kCases) {
        server.SetBody("/", c.body, c.status);
        const std::int64_t before = std::time(nullptr);
        const std::int64_t t = GetServerTime();
        // An expected value of 0 means the result must lie between clock readings taken before and
        // after the call. Any status but 200, including 206, falls back to the local clock, as do
        // a zero time and bodies without a numeric time.
        if (c.expected) {
            EXPECT_EQ(t, c.expected) << c.body;
        } else {
            EXPECT_GE(t, before) << c.status << " " << c.body;
            EXPECT_LE(t, std::time(nullptr));
        }
    }
    env.Set("QUILLANE_TIME_URL", "http://127.0.0.1:1/");  // nobody listens
    const std::int64_t before = std::time(nullptr);
    EXPECT_GE(GetServerTime(), before);
    // Each case reached the server, one request apiece, so no reply is kept between calls.
    EXPECT_EQ(server.RequestCount("/"), std::size(kCases));  // never cached
}

TEST(SignedRequest, CarriesRefererThenUserAgentAndTheTimeRequestNeither)
{
    test_support::TestHttpServer server;
    ASSERT_TRUE(server.Start());
    server.SetBody("/", R"({"time":1609459500})");
    test_support::ScopedEnv env;
    env.Set("QUILLANE_TIME_URL", server.Url("/"));
    env.Set("QUILLANE_REFERER", "www.example.test");
    env.Set("QUILLANE_SIGNING_KEY", "k3y");
    std::int32_t code = 0;
    // FetchVersion first asks the time address, then requests the signed version path. The test
    // server has no route for that path, so the call ends with code Failed and an empty result.
    EXPECT_EQ(FetchVersion(25516, server.BaseUrl(), code), "");  // 404: no such route
    EXPECT_EQ(code, Failed);
    const std::vector<test_support::RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_FALSE(requests[0].Header("referer"));
    EXPECT_FALSE(requests[0].Header("user-agent"));
    const std::string stamp = FormatTimestamp(1609459500);
    EXPECT_EQ(requests[1].target, "/" + stamp + "/" +
                                      Md5Hex(std::string("k3y") + stamp + "/version/25516.txt") +
                                      "/version/25516.txt");
    std::vector<std::string> ours;
    // Header names are matched in lower case, as recorded, and their order must be referer, then
    // user-agent.
    for (const std::string& line : requests[1].headerLines) {
        const std::string name = line.substr(0, line.find(':'));
        if (name == "referer" || name == "user-agent")
            ours.push_back(line);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"referer:www.example.test",
                                              "user-agent:talvik.exe/6.0 talvikproxy.exe/1.0"}));
}

class LocalZone : public ::testing::Test {
protected:
    // The environment is reset before tzset, so the C library reads the restored TZ. Use calls
    // tzset after each change for the same reason.
    void TearDown() override
    {
        m_env.reset();  // restores TZ before the zone is read again
        tzset();
    }
    void Use(const char* zone)
    {
        if (!m_env)
            m_env.emplace();
        m_env->Set("TZ", zone);
        tzset();
    }

private:
    std::optional<test_support::ScopedEnv> m_env;
};

TEST_F(LocalZone, TimestampIsTwelveZeroPaddedDigitsOfLocalTime)
{
    // 2021-01-01 00:05 UTC is 1609459500; eight hours east it is the same wall time 8 h earlier.
    Use("UTC0");
    EXPECT_EQ(FormatTimestamp(1609459500), "202101010005");
    Use("CST-8");
    EXPECT_EQ(FormatTimestamp(1609459500 - 8 * 3600), "202101010005");
    EXPECT_EQ(FormatTimestamp(1609459500), "202101010805");
    Use("UTC0");
    EXPECT_EQ(FormatTimestamp(253402300799), "999912312359");  // last minute of year 9999
}

TEST(Md5Hex, KnownDigests)
{
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"),
              "9e107d9d372bb6826bd81d3542a419d6");
}

// Under the signing key set here, the digest is taken over the path as sent, with its %20 escapes,
// not over the decoded path.
TEST_F(LocalZone, SignedAddressCoversThePathAsSent)
{
    Use("UTC0");
    test_support::EnvOverride key("QUILLANE_SIGNING_KEY", "abcdefghijklmnopqrstuv");
    const struct {
        const char* path;
        const char* digest;
    } kCases[] = {
        {"/25516/7.1/data/sub%20dir/file%20a.bin", "8ccfe9da4c7cd336818f1ae0fa69e2d8"},
        {"/version/25516.txt", "b2bf7db2ffc3fe92073ee493a6be307e"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(SignUrlAt("http://h:1", c.path, 1609459500),
                  std::string("http://h:1/202101010005/") + c.digest + c.path);
    }
}

TEST(MakeRequestHeaders, RefererThenUserAgent)
{
    // The referer value comes from QUILLANE_REFERER.
    test_support::EnvOverride referer("QUILLANE_REFERER", "www.example.test");
    const std::vector<std::string> expected = {"referer:www.example.test",
                                               "user-agent:talvik.exe/6.0 talvikproxy.exe/1.0"};
    EXPECT_EQ(MakeRequestHeaders(), expected);
}

}  // namespace
