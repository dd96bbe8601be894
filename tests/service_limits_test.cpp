// quillane-service as a hostile or careless client meets it on loopback: ranges, methods,
// oversized headers, slow and idle connections, many installers, the request log, its
// arguments and its stop. Clients that must not be mistaken for the installer connect from
// other loopback addresses (127.0.0.2 and up), as separate machines would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download_fixture.h"
#include "tests/support/udp_sink.h"
#include "util/md5.h"

namespace {

using namespace engine_test;
using Clock = std::chrono::steady_clock;

// --- a raw HTTP client: any bytes out, exactly what comes back ---

int Connect(int port, const std::string& source = "127.0.0.1")
{
    // Binding to the given source before connecting makes the service see that loopback address as
    // the peer, so one process can pose as separate machines; any failure closes the socket and
    // yields -1.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The condition short-circuits: bind runs only when socket succeeded, and connect only when
    // bind did.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the data; MSG_NOSIGNAL turns a write to a connection
// the service already closed into a false return, where a SIGPIPE would otherwise end the test
// binary.
bool SendAll(int fd, const std::string& data)
{
    for (size_t done = 0; done < data.size();) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Reply {
    int status = 0;
    // Repeated header names keep only the last value, since each line assigns into the map.
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Reads one reply (headers, then Content-Length bytes unless it answers HEAD); nothing when
// the connection ends first or the deadline passes.
std::optional<Reply> ReadReply(int fd, int waitMs, bool head = false)
{
    // Bytes arrive split across recv calls in any way, so after each chunk the loop checks again
    // whether the header block, and then the body, is complete.
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    std::string data;
    size_t headerEnd = std::string::npos;
    size_t want = std::string::npos;
    Reply reply;
    while (true) {
        // The blank line is searched for only until it is found; while it is missing, the
        // assignment stores npos again, so later rounds keep looking.
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::string head_ = data.substr(0, headerEnd);
            // The status line must read like "HTTP/1.1 206 ..."; the minor version is skipped, and
            // any other shape ends the read with nothing.
            if (std::sscanf(head_.c_str(), "HTTP/1.%*d %d", &reply.status) != 1)
                return std::nullopt;
            // Header lines start after the first CRLF, which skips the status line;
            // "Content-Length: 1000" becomes the entry "content-length" with value "1000", spaces
            // after the colon dropped.
            size_t pos = head_.find("\r\n");
            while (pos != std::string::npos) {
                size_t next = head_.find("\r\n", pos + 2);
                std::string line = head_.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    for (char& c : name)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
                }
                pos = next;
            }
            // A reply to HEAD carries no body whatever its Content-Length says, so want is zero; a
            // reply without that header is taken as having an empty body.
            want = head ? 0 : std::stoull(reply.headers.count("content-length") ? reply.headers["content-length"] : "0");
        }
        // The + 4 skips the blank line. Bytes past the body are dropped with the local buffer, so
        // callers send one request and read its reply before sending the next.
        if (headerEnd != std::string::npos && data.size() - headerEnd - 4 >= want) {
            reply.body = data.substr(headerEnd + 4, want);
            return reply;
        }
        // The time left is worked out again each round, so waitMs bounds the whole read and not
        // each single wait.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return std::nullopt;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // recv returning 0 means the peer closed before the reply was whole, which counts as no
        // reply.
        if (n <= 0)
            return std::nullopt;
        data.append(chunk, static_cast<size_t>(n));
    }
}

// True when the peer ends the connection within the wait (whatever it sends before).
bool ClosedWithin(int fd, int waitMs)
{
    // Whatever arrives is read and thrown away, so a reply sent before the close cannot hide the
    // end of the stream.
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (true) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both count as
        // ended.
        if (n <= 0)
            return true;
    }
}

// Peak resident memory of a process in KiB.
long PeakRssKib(pid_t pid)
{
    // VmHWM is the high-water mark of resident memory. stol skips the spaces after the label and
    // stops at the " kB" unit; -1 means the line was not found.
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

std::string LocalStamp(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    // The stamp is 12 digits, so 16 bytes hold it with its terminator.
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M", &local);
    return text;
}

std::string SignedTarget(const std::string& path)
{
    // The stamp is taken from the clock in local time at each call, to the minute, so every call
    // signs for the current minute.
    std::string stamp = LocalStamp(std::time(nullptr));
    // The result reads /<stamp>/<digest><path>, the digest covering key, stamp and path in that
    // order; for "/25516/7.1/data.bin" that path follows the digest unchanged.
    return "/" + stamp + "/" + Md5Hex(std::string(kKey) + stamp + path) + path;
}

std::string Get(const std::string& target, const std::string& extra = {})
{
    // Every line of extra must end in CRLF; the final CRLF closes the header block, and no body
    // follows.
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The service on free loopback ports with the given further arguments.
struct Service {
    explicit Service(const fs::path& root, std::vector<std::string> extra = {})
    {
        // Port 0 for both listeners lets the service pick free ports, which Ports then reads back
        // into the fields below.
        std::vector<std::string> args = {QUILLANE_SERVICE_EXE, "--root", root.string(), "--port", "0",
                                         "--time-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<test_support::ServiceProcess>(args);
        process->Ports(port, timePort);
    }
    // Declared before process, so it is constructed before the constructor body starts the service
    // and destroyed only after process is.
    EnvOverride key{"QUILLANE_SIGNING_KEY", kKey};
    std::unique_ptr<test_support::ServiceProcess> process;
    int port = 0;
    int timePort = 0;
};

// The range cases below rely on this body being 1000 bytes long.
const std::string kData = Bytes(1000, 3);

class ServiceLimits : public ::testing::Test {
protected:
    // Publishes data.bin under package 25516, version 7.1, into a fresh root for each test; the
    // FIFO test adds a file beside it.
    void SetUp() override { Publish(m_root.Path(), 25516, "7.1", {{"data.bin", kData}}); }
    std::string DataTarget() const { return SignedTarget("/25516/7.1/data.bin"); }
    TempDir m_root;
};

TEST_F(ServiceLimits, OneRangeIsPartialSeveralAreWholeAndImpossibleOnes416)
{
    Service service(m_root.Path());
    ASSERT_GT(service.port, 0);
    // first and length pick the expected body out of kData; the 416 cases expect it empty.
    struct Case {
        const char* range;  // empty: no Range header
        int status;
        const char* contentRange;  // empty: none expected
        size_t first, length;
    } cases[] = {
        {"", 200, "", 0, 1000},
        {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
        {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=5-2000", 206, "bytes 5-999/1000", 5, 995},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=99999999999999999999-", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,0-1", 200, "", 0, 1000},
        {"bytes=0-999,0-999,0-999", 200, "", 0, 1000},
        {"bytes=20-10", 200, "", 0, 1000},
        {"items=0-1", 200, "", 0, 1000},
    };
    // Worked cases: "bytes=-10" is the last 10 bytes, 990 to 999; "bytes=5-2000" ends past the
    // file and is cut to 999, 995 bytes; a suffix longer than the file, such as -5000, yields all
    // 1000 bytes as 206; a start at or beyond 1000, even one too large for 64 bits, gives 416;
    // several ranges, a reversed range or another unit are ignored, and the whole file comes back
    // as 200.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        int fd = Connect(service.port);
        ASSERT_GE(fd, 0);
        // An empty range string sends no Range header at all, as in the first case.
        std::string extra = *c.range ? std::string("Range: ") + c.range + "\r\n" : "";
        ASSERT_TRUE(SendAll(fd, Get(DataTarget(), extra)));
        std::optional<Reply> reply = ReadReply(fd, 5000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // A missing Content-Range compares as empty, so the cases that expect none also check that
        // none was sent.
        EXPECT_EQ(reply->headers.count("content-range") ? reply->headers["content-range"] : "", c.contentRange);
        EXPECT_EQ(reply->body, kData.substr(c.first, c.length));
        // The connection stays usable after every answer, 416 included.
        ASSERT_TRUE(SendAll(fd, Get(DataTarget())));
        std::optional<Reply> next = ReadReply(fd, 5000);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, kData);
        close(fd);
    }
}

TEST_F(ServiceLimits, FifoOrDeviceInTheRootIsNotFoundAndBlocksNothing)
{
    // The FIFO goes into the version directory that SetUp published, before the service starts.
    ASSERT_EQ(mkfifo((m_root.Path() / "25516/7.1/pipe.bin").c_str(), 0644), 0);
    // With one worker thread, a request that waited on the FIFO would leave no thread for the next
    // one, so serving data.bin afterwards shows the FIFO did not block.
    Service service(m_root.Path(), {"--threads", "1"});
    ASSERT_GT(service.port, 0);
    // The FIFO is requested first so the data.bin request comes after it.
    for (const char* path : {"/25516/7.1/pipe.bin", "/25516/7.1/data.bin"}) {
        int fd = Connect(service.port);
        ASSERT_TRUE(SendAll(fd, Get(SignedTarget(path))));
        std::optional<Reply> reply = ReadReply(fd, 5000);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, std::string(path).ends_with("pipe.bin") ? 404 : 200) << path;
        close(fd);
    }
}

// Oversized headers, bodies of other methods: answered early, and the service's peak memory
// stays where serving a file puts it.
TEST_F(ServiceLimits, HeadersAndBodiesCannotGrowMemory)
{
    Service service(m_root.Path());
    ASSERT_GT(service.port, 0);
    int fd = Connect(service.port);
    // Serving one file first raises the peak to its normal working level, so the baseline below
    // already includes it.
    ASSERT_TRUE(SendAll(fd, Get(DataTarget())));
    ASSERT_TRUE(ReadReply(fd, 5000));
    close(fd);
    const long before = PeakRssKib(service.process->Pid());
    ASSERT_GT(before, 0);

    // 8 clients at once, each offering 64 MiB of headers in 1 KiB lines.
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&, i] {
            int c = Connect(service.port, "127.0.0." + std::to_string(2 + i));
            std::string start = "GET " + DataTarget() + " HTTP/1.1\r\nHost: x\r\n";
            const std::string line = "X-Filler: " + std::string(1012, 'a') + "\r\n";
            bool sent = SendAll(c, start);
            for (int k = 0; sent && k < 64 * 1024; ++k)
                sent = SendAll(c, line);
            std::optional<Reply> reply = ReadReply(c, 5000);
            // A failed send means the service closed while headers were still coming, and that
            // also counts as refusing them.
            if (!sent || (reply && (reply->status == 431 || reply->status == 400)))
                ++refused;
            close(c);
        });
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(refused.load(), 8);

    // Other methods: 405 and the end of the connection before any of the body is read.
    struct Case {
        const char* what;
        std::string request;
    } cases[] = {
        {"POST of 200 MiB", "POST " + DataTarget() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 209715200\r\n\r\n"},
        {"PUT without a length", "PUT " + DataTarget() + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"DELETE", "DELETE " + DataTarget() + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"POST expecting to continue",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n"},
    };
    // Only the headers are sent. The service must answer and close without waiting for the body
    // announced, and must give 405 even for the unsigned "/" of the last case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int m = Connect(service.port);
        ASSERT_TRUE(SendAll(m, c.request));
        std::optional<Reply> reply = ReadReply(m, 5000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 405);
        EXPECT_EQ(reply->headers["allow"], "GET, HEAD");
        EXPECT_EQ(reply->headers["connection"], "close");
        EXPECT_TRUE(ClosedWithin(m, 5000));
        close(m);
    }
    const long after = PeakRssKib(service.process->Pid());
    // 16 × 1024 KiB: the peak may grow by less than 16 MiB, a quarter of what any one client
    // offered.
    EXPECT_LT(after - before, 16 * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(ServiceLimits, LateHeadersLongKeepAliveAndCrowdsAreCut)
{
    // A header timeout of 2 seconds, and at most three requests on each connection.
    Service service(m_root.Path(), {"--header-timeout", "2", "--max-requests", "3"});
    ASSERT_GT(service.port, 0);

    // Headers one byte every 300 ms: cut at the 2 s header deadline although bytes keep coming.
    int drip = Connect(service.port, "127.0.0.2");
    std::atomic<bool> dripping{true};
    // At 300 ms a byte, the 6 s wait covers about 20 bytes, far short of the request, so a close
    // within it can only come from the header deadline.
    std::thread dripper([&] {
        const std::string request = Get(DataTarget());
        for (size_t i = 0; dripping && i < request.size(); ++i) {
            if (send(drip, &request[i], 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    EXPECT_TRUE(ClosedWithin(drip, 6000)) << "a slow client kept its connection past the header deadline";
    // Stops the thread once the connection is gone; its next send would fail anyway.
    dripping = false;
    dripper.join();
    close(drip);

    // The third request of a connection is its last.
    int kept = Connect(service.port);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(SendAll(kept, Get(DataTarget())));
        std::optional<Reply> reply = ReadReply(kept, 5000);
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->status, 200);
        // The first two replies must carry no Connection header at all, and only the third
        // announces close.
        EXPECT_EQ(reply->headers.count("connection") ? reply->headers["connection"] : "", i == 3 ? "close" : "");
    }
    EXPECT_TRUE(ClosedWithin(kept, 5000));
    close(kept);

}

TEST_F(ServiceLimits, ClientsBeyondTheirShareAreRefused)
{
    Service service(m_root.Path(), {"--per-client", "4", "--max-connections", "12"});
    ASSERT_GT(service.port, 0);

    // Four connections from one address are served; a fifth is closed unanswered.
    std::vector<int> same;
    for (int i = 0; i < 4; ++i)
        same.push_back(Connect(service.port, "127.0.0.3"));
    int fifth = Connect(service.port, "127.0.0.3");
    // The send result is ignored because the service may already have closed the fifth connection.
    SendAll(fifth, Get(DataTarget()));
    EXPECT_TRUE(ClosedWithin(fifth, 5000));
    close(fifth);
    // The first four connections are still served after the fifth was refused.
    ASSERT_TRUE(SendAll(same[0], Get(DataTarget())));
    std::optional<Reply> served = ReadReply(same[0], 5000);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    // Past 12 open connections a request is answered 503 with a time to come back (once the
    // service has taken the crowd's connections in).
    std::vector<int> crowd;
    for (int i = 0; i < 10; ++i)
        crowd.push_back(Connect(service.port, "127.0.0." + std::to_string(4 + i / 4)));
    std::optional<Reply> busy;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        int late = Connect(service.port);
        ASSERT_TRUE(SendAll(late, Get(DataTarget())));
        busy = ReadReply(late, 5000);
        close(late);
        if (busy && busy->status == 503)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->headers["retry-after"], "5");
    for (int fd : same)
        close(fd);
    for (int fd : crowd)
        close(fd);
}

// quillane-cli to the end with a deadline; its exit status, -2 when it was still running.
int InstallWithin(const fs::path& dir, int waitMs)
{
    test_support::ChildOptions options;
    options.args = {QUILLANE_CLI_EXE, "download", "--game", "25516", "--dir", dir.string()};
    options.quietOutput = true;
    const pid_t pid = test_support::StartChild(options);
    // A child that cannot be started gives -1, as does one ended by a signal.
    if (pid < 0)
        return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    // Polls every 20 ms without blocking, so the deadline holds even when the child hangs.
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Killed and then reaped, so no zombie outlives the test.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

TEST(ServiceAvailability, InstallersCompleteBesideIdleAndSlowClients)
{
    TempDir work;
    ASSERT_EQ(RunTool({QUILLANE_DEMO_GAME_EXE, "--out", (work.Path() / "src").string()}), 0);
    // The game with its launcher and extra data, as the demo publishes it.
    for (const auto& [package, version] : {std::pair{"23646", "1.0.4"}, {"25516", "13.21.1"}, {"332904062", "7.1"}})
        ASSERT_EQ(RunTool({QUILLANE_PUBLISH_EXE, "--root", (work.Path() / "root").string(), "--package", package,
                           "--version", version, (work.Path() / "src" / package).string()}),
                  0);
    LocalService service(work.Path() / "root");
    ASSERT_TRUE(service.Running());
    // The port is the number after the last colon of the service URL.
    const int port = std::stoi(service.Url().substr(service.Url().rfind(':') + 1));
    test_support::UdpSink sink;
    EnvOverride events("QUILLANE_EVENT_PORT", std::to_string(sink.Port()));

    // 300 connections that send nothing, from 10 other addresses, and 16 that send a byte of
    // headers every second (4 of them to the time port).
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = Connect(port, "127.0.0." + std::to_string(2 + i % 10));
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // The time port, which every installer asks first, gets its own idle crowd.
    const std::string timeUrl = std::getenv("QUILLANE_TIME_URL");
    // The time port is read the same way, from the URL held in the environment.
    const int timePort = std::stoi(timeUrl.substr(timeUrl.rfind(':') + 1));
    for (int i = 0; i < 32; ++i) {
        int fd = Connect(timePort, "127.0.2." + std::to_string(1 + i % 8));
        ASSERT_GE(fd, 0) << "time connection " << i;
        idle.push_back(fd);
    }
    std::atomic<bool> dripping{true};
    std::vector<std::thread> drippers;
    for (int i = 0; i < 16; ++i)
        drippers.emplace_back([&, i] {
            int fd = Connect(i % 4 == 0 ? timePort : port, "127.0.1." + std::to_string(1 + i));
            const std::string request = Get(SignedTarget("/version/25516.txt"));
            for (size_t k = 0; dripping && k < request.size(); ++k) {
                if (send(fd, &request[k], 1, MSG_NOSIGNAL) != 1)
                    break;
                // The one-second pause is ten 100 ms sleeps, so the thread notices dripping
                // turning false within about 100 ms instead of a full second.
                for (int w = 0; dripping && w < 10; ++w)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            close(fd);
        });

    // One installer runs alone first with 60 s, then ten run together with 120 s each.
    EXPECT_EQ(InstallWithin(work.Path() / "one", 60000), 0);

    std::vector<std::thread> installers;
    // -3 marks a slot that its thread never wrote.
    std::vector<int> statuses(10, -3);
    for (int i = 0; i < 10; ++i)
        installers.emplace_back([&, i] { statuses[i] = InstallWithin(work.Path() / ("many" + std::to_string(i)), 120000); });
    for (std::thread& t : installers)
        t.join();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(statuses[i], 0) << "installer " << i;
    auto count = [](const fs::path& dir) {
        size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            files += entry.is_regular_file();
        return files;
    };
    // The last of the concurrent installs must hold as many regular files as the demo source tree.
    EXPECT_EQ(count(work.Path() / "many9"), count(work.Path() / "src"));

    // Drippers stop only after the installs, so slow clients are active the whole time.
    dripping = false;
    for (std::thread& t : drippers)
        t.join();
    for (int fd : idle)
        close(fd);
}

TEST_F(ServiceLimits, StopsWithinTwoSecondsWhateverClientsDo)
{
    Service service(m_root.Path(), {"--stall", "/data.bin"});
    ASSERT_GT(service.port, 0);
    // One reply stalled half-way, one client dripping headers, one idle.
    int stalled = Connect(service.port);
    ASSERT_TRUE(SendAll(stalled, Get(DataTarget())));
    pollfd p{stalled, POLLIN, 0};
    // Readable data shows the service has begun the reply, so the stall is in effect before the
    // stop is asked for.
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the stalled reply did not start";
    int drip = Connect(service.port, "127.0.0.2");
    std::atomic<bool> dripping{true};
    std::thread dripper([&] {
        // This request line never ends: 4000 bytes at 100 ms each take far longer than the stop is
        // allowed.
        const std::string request = "GET /" + std::string(4000, 'x');
        for (size_t i = 0; dripping && i < request.size(); ++i) {
            if (send(drip, &request[i], 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    int idle = Connect(service.port, "127.0.0.3");
    // The stop must finish within 2000 ms with status 0 while all three connections are still
    // open; they are closed only afterwards.
    EXPECT_EQ(service.process->StopWithin(2000), 0);
    dripping = false;
    dripper.join();
    close(stalled);
    close(drip);
    close(idle);
}

TEST_F(ServiceLimits, EveryLogLineIsJsonAndTheLogRotates)
{
    TempDir logs;
    const fs::path log = logs.Path() / "requests.log";
    // The log turns over at 8192 bytes, and the file it rotates to gets the ".1" suffix.
    Service service(m_root.Path(), {"--log", log.string(), "--log-max-bytes", "8192"});
    ASSERT_GT(service.port, 0);
    const std::string rlo = "\xe2\x80\xae";  // right-to-left override
    struct Case {
        const char* what;
        std::string target;
        std::string headers;
    } cases[] = {
        {"invalid UTF-8 and a bidi control in the path", "/x\xff\xfe" + rlo + "y", ""},
        {"controls in the user agent", "/", "User-Agent: a\x01\x1b[31mred\x7f" + rlo + "\r\n"},
        {"a 6 KiB referer", "/", "Referer: " + std::string(6000, 'r') + "\r\n"},
        {"quotes and backslashes", "/\"q\"\\", "User-Agent: \"\\\r\n"},
        {"signed", DataTarget(), ""},
    };
    // Eight rounds of five requests give 40 log lines, eight of them with a long referer, which
    // even shortened exceed 8192 bytes and force a rotation.
    for (int round = 0; round < 8; ++round)
        for (const Case& c : cases) {
            int fd = Connect(service.port);
            ASSERT_TRUE(SendAll(fd, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n")) << c.what;
            // Each request has its own connection, and its reply must arrive, whatever its status.
            EXPECT_TRUE(ReadReply(fd, 5000)) << c.what;
            close(fd);
        }
    // The line of a request is written when its answer is complete: wait for the last one.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 s, because a line is written only once its answer is
    // complete.
    while (!fs::exists(log.string() + ".1") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    ASSERT_TRUE(fs::exists(log.string() + ".1")) << "the log did not rotate";
    EXPECT_LE(fs::file_size(log), 8192u);
    EXPECT_LE(fs::file_size(log.string() + ".1"), 8192u);
    Json::CharReaderBuilder builder;
    // Strict mode makes each line parse only as one JSON object or array with nothing after it.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    size_t lines = 0;
    // The rotated file is read first, then the current one.
    for (const std::string& file : {log.string() + ".1", log.string()}) {
        std::string text = ReadFile(file);
        // The override and the escape byte may appear only escaped, never as raw bytes.
        EXPECT_EQ(text.find(rlo), std::string::npos) << "a raw bidi control in " << file;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << "a raw escape in " << file;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line); ++lines) {
            Json::Value value;
            std::string errors;
            ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors)) << errors << line;
            // The 6000-byte referer must be cut to 1024 characters, with 16 to spare for the
            // truncation marker.
            EXPECT_LE(value["referer"].asString().size(), 1024u + 16u);
            EXPECT_TRUE(value["status"].isInt());
        }
    }
    // At least one line per round must have survived in the two files.
    EXPECT_GE(lines, 8u);
    const std::string text = ReadFile(log.string() + ".1") + ReadFile(log);
    EXPECT_NE(text.find("...[truncated]"), std::string::npos);
    EXPECT_NE(text.find("\\u202e"), std::string::npos);
    // The literal is the text \\xff: the test expects the 0xff byte of the path to show as \xff,
    // with its backslash escaped in JSON.
    EXPECT_NE(text.find("\\\\xff"), std::string::npos);
}

// Runs the service with args and environment extra; its exit status (-2: still running after
// waitMs, then killed) and what it wrote on standard error.
std::pair<int, std::string> RunService(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                       int waitMs = 5000)
{
    // stderr goes into a pipe so the child's messages can be collected; -3 stands for a pipe that
    // could not be made.
    int err[2];
    if (pipe(err) != 0)
        return {-3, ""};
    const pid_t pid = fork();
    if (pid == 0) {
        // In the child only: stderr goes to the pipe and stdout to /dev/null, then both pipe ends
        // are closed so that only stderr holds the write side.
        dup2(err[1], STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(err[0]);
        close(err[1]);
        // Unset first, so the key reaches the service only through a case's env list.
        unsetenv("QUILLANE_SIGNING_KEY");
        // putenv keeps the pointer itself; it stays valid because the child's copy of env lives
        // until execv replaces the image.
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv = {const_cast<char*>(QUILLANE_SERVICE_EXE)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit with 127 when execv fails, skipping the exit handlers of the forked copy of the
        // test binary.
        _exit(127);
    }
    // The parent closes its write end, or the final read loop would never see end of file.
    close(err[1]);
    std::string text;
    int status = -2;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (Clock::now() < deadline) {
        pollfd p{err[0], POLLIN, 0};
        // Reads in 20 ms slices while the child runs, so the pipe is drained and cannot fill up
        // and block the child.
        if (poll(&p, 1, 20) == 1) {
            char chunk[4096];
            ssize_t n = read(err[0], chunk, sizeof chunk);
            if (n > 0)
                text.append(chunk, static_cast<size_t>(n));
        }
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            // A death by signal gives -1.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
    }
    if (status == -2) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // After the child has exited or been killed, reading to end of file collects whatever is still
    // buffered in the pipe.
    char chunk[4096];
    ssize_t n;
    while ((n = read(err[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(err[0]);
    return {status, text};
}

TEST_F(ServiceLimits, ArgumentsAreStrictAndTheKeyIsNeverEchoed)
{
    // 22 letters and digits, the length the key cases below accept; the 23-letter case appends one
    // more.
    const std::string secret = "Sup3rSecretKeyValue123";
    const std::string root = m_root.Path().string();
    const std::string goodKey = std::string("QUILLANE_SIGNING_KEY=") + kKey;
    TempDir keys;
    WriteFile(keys.Path() / "key", secret + "\n");
    // A port that is taken, for the listen failure.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string takenPort = std::to_string(ntohs(address.sin_port));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char* says;
    } cases[] = {
        {"key on the command line", {"--root", root, "--key", secret}, {}, 2, "QUILLANE_SIGNING_KEY"},
        {"key glued to the option", {"--root", root, "--key=" + secret}, {}, 2, "QUILLANE_SIGNING_KEY"},
        {"unknown option with a value", {"--root", root, "--token=" + secret}, {goodKey}, 2, "--token"},
        {"one-letter key", {"--root", root}, {"QUILLANE_SIGNING_KEY=x"}, 2, "22 letters and digits"},
        {"23-letter key", {"--root", root}, {"QUILLANE_SIGNING_KEY=" + secret + "4"}, 2, "22 letters and digits"},
        {"key with a blank", {"--root", root}, {"QUILLANE_SIGNING_KEY=Sup3rSecret KeyValue12"}, 2, "22 letters"},
        {"threads with a suffix", {"--root", root, "--threads", "16abc"}, {goodKey}, 2, "--threads"},
        {"threads zero", {"--root", root, "--threads", "0"}, {goodKey}, 2, "--threads"},
        {"port out of range", {"--root", root, "--port", "70000"}, {goodKey}, 2, "--port"},
        {"port with a sign", {"--root", root, "--port", "+80"}, {goodKey}, 2, "--port"},
        {"port taken", {"--root", root, "--port", takenPort, "--time-port", "0"}, {goodKey}, 1, "in use"},
        {"key file", {"--root", root, "--key-file", (keys.Path() / "key").string(), "--port", "0", "--time-port", "0"},
         {}, -2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The key-file case expects the service still running, so it gets only 1500 ms before
        // being killed.
        auto [status, err] = RunService(c.args, c.env, c.status == -2 ? 1500 : 5000);
        EXPECT_EQ(status, c.status) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // No case may print the secret, whether it came on the command line, glued to an option,
        // in an unknown option or in the key file.
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
    close(taken);
}

}  // namespace
