/*
 * Exercises the shared HTTP service against a local TestHttpServer: the blocking Get,
 * GetWithHeaders and DownloadFile calls, their error strings, progress hooks, redirects,
 * connection reuse and threads. It also covers the asynchronous slots that run on worker pools.
 * Errors read "[code:text]", with the code taken from the HTTP status, the curl result or the
 * system error. Each test gets a fresh server and temp folder and takes the shared instance.
 * GetInstance(true) destroys that instance, and later tests use it to wait for pending jobs and to
 * count global inits.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/network_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace {

using namespace std::chrono_literals;
using test_support::FileExists;
using test_support::HttpRoute;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::TestHttpServer;
using test_support::WriteFile;

// Byte values vary with position, so a dropped or shifted chunk changes the file; for example,
// index 7 gives (917 + 1) & 0xff = 150.
std::string Pattern(size_t size)
{
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return body;
}

class NetworkService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start());
        m_service = CTalvikNetworkService::GetInstance();
        ASSERT_NE(m_service, nullptr);
    }
    void TearDown() override { m_server.Stop(); }

    TestHttpServer m_server;
    TempDir m_dir;
    CTalvikNetworkService* m_service = nullptr;
};

// Only status 200 returns a body, and everything else gives an empty one. The error is
// "[status:reason]" when the code has a known reason and empty for 299 and 418, which still return
// no body.
TEST_F(NetworkService, OnlyStatus200Succeeds)
{
    const struct {
        int status;
        const char* body;
        const char* error;
    } cases[] = {
        {200, "payload", ""},
        {404, "missing", "[404:Not Found]"},
        {206, "part", "[206:Partial Content]"},
        {304, "", "[304:Not Modified]"},
        {503, "busy", "[503:Service Unavailable]"},
        {299, "odd", ""},
        {418, "teapot", ""},
    };
    for (const auto& c : cases) {
        const std::string path = "/status/" + std::to_string(c.status);
        m_server.SetBody(path, c.body, c.status);
        // The preset text shows that the call overwrites error even when it has nothing to report.
        std::string error = "stale";
        const std::string body = m_service->GetWithHeaders(m_server.Url(path), {}, error);
        EXPECT_EQ(body, c.status == 200 ? c.body : "") << c.status;
        EXPECT_EQ(error, c.error) << c.status;
        EXPECT_EQ(m_service->Get(m_server.Url(path)), c.status == 200 ? c.body : "") << c.status;
    }
}

// A failed download deletes whatever is at the target path, including a file that was there before
// the call.
TEST_F(NetworkService, FailedDownloadLeavesNoFile)
{
    m_server.SetBody("/gone.bin", "not the file", 404);
    const std::string path = m_dir.File("gone.bin");
    ASSERT_TRUE(WriteFile(path, "older content"));
    std::string error;
    EXPECT_FALSE(m_service->DownloadFile(m_server.Url("/gone.bin"), path, {}, error, nullptr,
                                         nullptr));
    EXPECT_EQ(error, "[404:Not Found]");
    EXPECT_FALSE(FileExists(path));
}

// With nothing listening on the port, curl's connect failure comes back as code 7 with its text.
TEST_F(NetworkService, RefusedConnectionNamesTheCurlResult)
{
    const std::string url = m_server.Url("/x");
    m_server.Stop();  // nothing listens on that port any more
    std::string error;
    EXPECT_EQ(m_service->GetWithHeaders(url, {}, error), "");
    EXPECT_EQ(error, "[7:Couldn't connect to server]");
}

// Backslashes in the URL are turned into slashes before sending, so the server sees
// /files/sub/a.txt.
TEST_F(NetworkService, BackslashesAreSentAsSlashes)
{
    m_server.SetBody("/files/sub/a.txt", "a");
    std::string error;
    EXPECT_EQ(m_service->GetWithHeaders(m_server.BaseUrl() + "\\files\\sub\\a.txt", {}, error),
              "a");
    EXPECT_EQ(error, "");
    const auto log = m_server.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/files/sub/a.txt");
}

// The header request gives up at about three seconds with a curl code 28 error. The 3 s and 9 s
// bounds allow for scheduling while proving that the 10 s reply is not awaited.
TEST_F(NetworkService, HeaderRequestGivesUpAfterThreeSeconds)
{
    HttpRoute slow;
    slow.body = "late";
    slow.delay = 10s;
    m_server.SetRoute("/slow", slow);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_service->GetWithHeaders(m_server.Url("/slow"), {}, error), "");
    EXPECT_EQ(error.rfind("[28:", 0), 0u) << error;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 3s) << "gave up before its three seconds";
    EXPECT_LT(waited, 9s) << "the reply was waited for";
}

// The missing folder is found before any request, so the server sees nothing and the error is
// errno 2 with its system text.
TEST_F(NetworkService, MissingFolderGivesSystemTextAndSendsNothing)
{
    m_server.SetBody("/a.bin", "data");
    const std::string path = m_dir.File("no/such/folder/a.bin");
    std::string error;
    EXPECT_FALSE(
        m_service->DownloadFile(m_server.Url("/a.bin"), path, {}, error, nullptr, nullptr));
    EXPECT_EQ(error, "[2:No such file or directory]");
    EXPECT_EQ(m_server.Requests().size(), 0u);
    EXPECT_FALSE(FileExists(path));
}

// Header lines go out unchanged and in the given order, with duplicates and inner spaces kept.
// Only lines starting with X- or Referer are compared because the client adds headers of its own.
TEST_F(NetworkService, HeaderLinesAreSentInOrder)
{
    m_server.SetBody("/v", "1");
    const std::vector<std::string> lines = {"X-Zeta: last-name-first", "Referer: quillane.test",
                                            "X-Alpha: a b  c", "X-Zeta: again"};
    std::string error;
    EXPECT_EQ(m_service->GetWithHeaders(m_server.Url("/v"), lines, error), "1");
    const auto log = m_server.Requests();
    ASSERT_EQ(log.size(), 1u);
    std::vector<std::string> sent;
    for (const std::string& line : log[0].headerLines) {
        if (line.rfind("X-", 0) == 0 || line.rfind("Referer", 0) == 0)
            sent.push_back(line);
    }
    EXPECT_EQ(sent, lines);
}

struct ProgressLog {
    std::int64_t maxTotal = 0;
    std::int64_t lastNow = 0;
    int calls = 0;
    std::int64_t abortAfter = -1;  // abort once this many bytes arrived; -1 never

    // Records the largest total and the latest byte count, and returns 1 to abort once more than
    // abortAfter bytes have arrived; with abortAfter 0, that is the first call that reports any
    // data.
    static int Hook(void* context, std::int64_t dlTotal, std::int64_t dlNow, std::int64_t,
                    std::int64_t)
    {
        auto* self = static_cast<ProgressLog*>(context);
        ++self->calls;
        self->maxTotal = std::max(self->maxTotal, dlTotal);
        self->lastNow = dlNow;
        return self->abortAfter >= 0 && dlNow > self->abortAfter ? 1 : 0;
    }
};

// 6 MiB + 123 bytes gives several progress calls, and both the largest total and the last count
// must equal the body size, 6291579 bytes.
TEST_F(NetworkService, DownloadStreamsALargeBodyAndReportsProgress)
{
    const std::string body = Pattern(6 * 1024 * 1024 + 123);
    m_server.SetBody("/big.bin", body);
    const std::string path = m_dir.File("big.bin");
    ProgressLog progress;
    std::string error = "stale";
    ASSERT_TRUE(m_service->DownloadFile(m_server.Url("/big.bin"), path, {"X-Job: 1"}, error,
                                        &ProgressLog::Hook, &progress));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(ReadFile(path) == body) << "file differs from the body";
    EXPECT_GT(progress.calls, 1);
    EXPECT_EQ(progress.maxTotal, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(progress.lastNow, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(m_server.Requests().at(0).Header("X-Job"), "1");
}

// 16 KiB chunks with 1 ms pauses keep the transfer running when the hook first sees data and asks
// to abort. curl then reports code 42 and the partial file is removed.
TEST_F(NetworkService, ProgressHookAbortsAndLeavesNoFile)
{
    HttpRoute route;
    route.body = Pattern(4 * 1024 * 1024);
    route.chunkSize = 16 * 1024;
    route.chunkPause = 1ms;
    m_server.SetRoute("/big.bin", route);
    const std::string path = m_dir.File("big.bin");
    ProgressLog progress;
    progress.abortAfter = 0;
    std::string error;
    EXPECT_FALSE(m_service->DownloadFile(m_server.Url("/big.bin"), path, {}, error,
                                         &ProgressLog::Hook, &progress));
    EXPECT_EQ(error, "[42:Operation was aborted by an application callback]");
    EXPECT_FALSE(FileExists(path));
}

// A relative redirect to /new is followed, while redirects to file: and ftp: URLs fail as an
// unsupported protocol for plain requests and for downloads alike.
TEST_F(NetworkService, RedirectsAreFollowedOnlyToHttp)
{
    m_server.SetBody("/new", "moved here");
    HttpRoute toPath;
    toPath.redirectTo = "/new";
    m_server.SetRoute("/old", toPath);
    HttpRoute toFile;
    toFile.redirectTo = "file:///etc/passwd";
    m_server.SetRoute("/to-file", toFile);
    HttpRoute toFtp;
    toFtp.status = 301;
    toFtp.redirectTo = "ftp://127.0.0.1:" + std::to_string(m_server.Port()) + "/x";
    m_server.SetRoute("/to-ftp", toFtp);

    std::string error;
    EXPECT_EQ(m_service->GetWithHeaders(m_server.Url("/old"), {}, error), "moved here");
    for (const char* path : {"/to-file", "/to-ftp"}) {
        EXPECT_EQ(m_service->GetWithHeaders(m_server.Url(path), {}, error), "") << path;
        EXPECT_EQ(error, "[1:Unsupported protocol]") << path;
    }
    const std::string file = m_dir.File("x");
    EXPECT_FALSE(m_service->DownloadFile(m_server.Url("/to-file"), file, {}, error, nullptr,
                                         nullptr));
    EXPECT_FALSE(FileExists(file));
}

// Three blocking calls from one thread, a download among them, share one server connection.
TEST_F(NetworkService, RequestsOfOneThreadReuseTheConnection)
{
    m_server.SetBody("/a", "a");
    m_server.SetBody("/b", "b");
    std::string error;
    EXPECT_EQ(m_service->Get(m_server.Url("/a")), "a");
    EXPECT_EQ(m_service->GetWithHeaders(m_server.Url("/b"), {"X-N: 1"}, error), "b");
    EXPECT_TRUE(m_service->DownloadFile(m_server.Url("/a"), m_dir.File("a"), {}, error, nullptr,
                                        nullptr));
    EXPECT_EQ(m_server.Requests().size(), 3u);
    EXPECT_EQ(m_server.ConnectionCount(), 1u);
}

// Eight threads make 20 GETs each plus a download at i = 0, 5, 10 and 15, and each thread writes
// its own file. All calls must succeed: 8 × (20 + 4) = 192.
TEST_F(NetworkService, ManyThreadsAtOnce)
{
    m_server.SetBody("/a", "abc");
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::string error;
                if (m_service->GetWithHeaders(m_server.Url("/a"), {}, error) == "abc")
                    ++good;
                if (i % 5 == 0 && m_service->DownloadFile(m_server.Url("/a"),
                                                          m_dir.File(std::to_string(t)), {},
                                                          error, nullptr, nullptr))
                    ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good, 8 * (20 + 4));
}

// RunTask runs the job on another thread and returns false for an empty function.
TEST_F(NetworkService, RunTaskRunsTheJobOnAWorker)
{
    std::promise<std::thread::id> ran;
    EXPECT_TRUE(m_service->RunTask([&] { ran.set_value(std::this_thread::get_id()); }));
    auto done = ran.get_future();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_NE(done.get(), std::this_thread::get_id());
    EXPECT_FALSE(m_service->RunTask({}));
}

// Completion records of the asynchronous slots.
struct Completion {
    std::promise<void> done;
    bool ok = false;
    std::string url;
    std::string text;
    std::size_t length = 0;
    void* first = nullptr;
    void* second = nullptr;
    std::atomic<int> calls{0};

    // A promise yields its future only once, so each Completion may be waited on only once; the
    // wait gives up after 5 s.
    bool Wait() { return done.get_future().wait_for(5s) == std::future_status::ready; }
};

// Each slot returns 0 once its job is queued and later calls its callback on a worker.
TEST_F(NetworkService, AsynchronousSlotsCallBackOnce)
{
    m_server.SetBody("/t", "text");
    m_server.SetBody("/echo", "{\"ok\":1}");

    Completion get;
    ASSERT_EQ(m_service->GetAsync(m_server.Url("/t").c_str(),
                                  [](bool ok, const std::string& url, const std::string& body,
                                     std::size_t length, void* user) {
                                      auto* c = static_cast<Completion*>(user);
                                      c->ok = ok;
                                      c->url = url;
                                      c->text = body;
                                      c->length = length;
                                      ++c->calls;
                                      c->done.set_value();
                                  },
                                  &get),
              0);
    ASSERT_TRUE(get.Wait());
    EXPECT_TRUE(get.ok);
    EXPECT_EQ(get.url, m_server.Url("/t"));
    EXPECT_EQ(get.text, "text");
    EXPECT_EQ(get.length, 4u);

    auto textDone = [](const std::string& body, void* first, void* second) {
        auto* c = static_cast<Completion*>(first);
        c->text = body;
        c->second = second;
        ++c->calls;
        c->done.set_value();
    };
    int marker = 0;
    Completion text;
    ASSERT_EQ(m_service->GetTextAsync(m_server.Url("/t").c_str(), textDone, &text, &marker), 0);
    ASSERT_TRUE(text.Wait());
    EXPECT_EQ(text.text, "text");
    EXPECT_EQ(text.second, &marker);

    // A null body is posted as an empty one, with a length of 0.
    Completion post;
    ASSERT_EQ(
        m_service->PostJsonAsync(m_server.Url("/echo").c_str(), nullptr, textDone, &post, &marker),
        0);
    ASSERT_TRUE(post.Wait());
    EXPECT_EQ(post.text, "{\"ok\":1}");
    Completion posted;
    ASSERT_EQ(m_service->PostJsonAsync(m_server.Url("/echo").c_str(), "{\"a\":2}", textDone,
                                       &posted, nullptr),
              0);
    ASSERT_TRUE(posted.Wait());
    const auto log = m_server.RequestsFor("/echo");
    ASSERT_EQ(log.size(), 2u);
    for (const auto& request : log) {
        EXPECT_EQ(request.method, "POST");
        // Both posts carry this exact Content-Type line, with no space after the colon.
        EXPECT_NE(std::find(request.headerLines.begin(), request.headerLines.end(),
                            "Content-Type:application/json;charset=UTF-8"),
                  request.headerLines.end());
    }
    EXPECT_EQ(log[0].Header("Content-Length"), "0");
    EXPECT_EQ(log[0].body, "");
    EXPECT_EQ(log[1].body, "{\"a\":2}");

    Completion file;
    const std::string path = m_dir.File("t.txt");
    ASSERT_EQ(m_service->DownloadFileAsync(
                  m_server.Url("/t").c_str(), path.c_str(),
                  [](bool ok, const std::string& url, const std::string& local, void* user) {
                      auto* c = static_cast<Completion*>(user);
                      c->ok = ok;
                      c->url = url;
                      c->text = local;
                      ++c->calls;
                      c->done.set_value();
                  },
                  &file),
              0);
    ASSERT_TRUE(file.Wait());
    EXPECT_TRUE(file.ok);
    EXPECT_EQ(file.text, path);
    EXPECT_EQ(ReadFile(path), "text");

    // Destroying the service waits for every job it runs: no call can come later.
    CTalvikNetworkService::GetInstance(true);
    // Every callback has run exactly once by the time the old service is gone.
    for (Completion* c : {&get, &text, &post, &posted, &file})
        EXPECT_EQ(c->calls, 1);
}

// After StopWorkers, RunTask returns false and each asynchronous slot returns kEPointer without
// making a request or calling back, while the blocking Get still works.
TEST_F(NetworkService, AfterStopWorkersOnlyBlockingOperationsWork)
{
    m_server.SetBody("/t", "text");
    m_service->StopWorkers();
    std::atomic<int> called{0};
    EXPECT_FALSE(m_service->RunTask([&] { ++called; }));
    auto file = [](bool, const std::string&, const std::string&, void* user) {
        ++*static_cast<std::atomic<int>*>(user);
    };
    auto get = [](bool, const std::string&, const std::string&, std::size_t, void* user) {
        ++*static_cast<std::atomic<int>*>(user);
    };
    auto text = [](const std::string&, void* first, void*) {
        ++*static_cast<std::atomic<int>*>(first);
    };
    const std::string url = m_server.Url("/t");
    const std::string path = m_dir.File("t");
    EXPECT_EQ(m_service->DownloadFileAsync(url.c_str(), path.c_str(), file, &called), kEPointer);
    EXPECT_EQ(m_service->GetAsync(url.c_str(), get, &called), kEPointer);
    EXPECT_EQ(m_service->GetTextAsync(url.c_str(), text, &called, nullptr), kEPointer);
    EXPECT_EQ(m_service->PostJsonAsync(url.c_str(), "{}", text, &called, nullptr), kEPointer);
    EXPECT_EQ(kEPointer, static_cast<HRESULT_T>(0x80004003));
    EXPECT_EQ(m_server.Requests().size(), 0u);
    EXPECT_EQ(m_service->Get(url), "text");

    // Destroying the service waits for anything it still runs; the next test gets a service
    // with pools. Only the blocking request was ever made.
    CTalvikNetworkService::GetInstance(true);
    // No callback ran, even after the service was destroyed, so the refused jobs were never
    // queued.
    EXPECT_EQ(called, 0);
    EXPECT_EQ(m_server.Requests().size(), 1u);
}

// The first GetInstance(true) clears any instance, so two threads race to build the next one. Both
// must get the same pointer, and the global init count must rise by exactly one.
TEST(NetworkServiceInstance, RacingFirstCallsMakeOneServiceAndOneGlobalInit)
{
    CTalvikNetworkService::GetInstance(true);
    const int initsBefore = CTalvikNetworkService::GlobalInitCount();
    CTalvikNetworkService* seen[2] = {};
    std::atomic<bool> go{false};
    std::thread a([&] {
        // Both threads spin until go is set, so their first calls overlap as closely as the
        // scheduler allows.
        while (!go) {}
        seen[0] = CTalvikNetworkService::GetInstance();
    });
    std::thread b([&] {
        while (!go) {}
        seen[1] = CTalvikNetworkService::GetInstance();
    });
    go = true;
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(CTalvikNetworkService::GlobalInitCount(), initsBefore + 1);
    // The destroying call returns nullptr rather than a new instance.
    EXPECT_EQ(CTalvikNetworkService::GetInstance(true), nullptr);
}

}  // namespace
