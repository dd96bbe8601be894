// The project tools run as child processes and are spoken to over loopback: quillane-publish
// fills a root, quillane-service serves it under signed addresses, quillane-events prints
// inflated datagrams.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

// environ is the test's own environment; the Child constructor copies every entry so a spawned
// tool inherits it, with any extraEnv entries added after.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The signing key is handed to the service only through its environment. The suite teardown checks
// that neither the service's output nor its log ever contains it.
const char kKey[] = "Zq3xK9pLm2Rt7vWy4Bn8Hc";  // 22 characters, as the client uses
// The package id and version appear in every published path, for example root/25516/7.1.json and
// root/version/25516.txt.
const char kPackage[] = "25516";
const char kVersion[] = "7.1";

// A child program with its standard output and error piped to the test.
class Child {
public:
    // Both pipes are opened with O_CLOEXEC, so the child keeps only the copies made on descriptors
    // 1 and 2. extraEnv entries come after the inherited ones. When posix_spawn fails, m_pid is
    // set to -1 and Started() reports false.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {})
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 in the child clears close-on-exec on the target descriptor, so standard output and
        // error survive exec while the original pipe descriptors do not.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // argv and envp hold pointers into args and env, which stay alive until posix_spawn has
        // returned.
        std::vector<char*> argv, envp;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write ends so that a read sees end-of-file once the child exits;
        // otherwise the parent's own copies would keep both pipes open.
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The destructor kills with SIGKILL and reaps any child still marked as running, so a failed
    // assertion leaves no process behind. Stop, Wait and WaitFor set m_pid to -1, so the
    // destructor does not signal a child they already reaped.
    ~Child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        close(m_err);
    }

    bool Started() const { return m_pid > 0; }

    // Next line of standard output (or error); nothing when none comes within the wait.
    std::optional<std::string> OutLine(int waitMs = 10000) { return ReadLine(m_out, m_outBuffer, waitMs); }
    // Each stream keeps its own buffer, so bytes read past a newline wait there for the next call
    // on the same stream.
    std::optional<std::string> ErrLine(int waitMs = 10000) { return ReadLine(m_err, m_errBuffer, waitMs); }

    // Sends sig and returns the exit status, -1 when the child did not exit normally.
    int Stop(int sig = SIGTERM)
    {
        // waitpid reaps the child, so it leaves no zombie. Clearing m_pid afterwards keeps the
        // destructor from sending SIGKILL to a pid that is gone.
        kill(m_pid, sig);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        // A child killed by the signal, for example SIGTERM without a handler, gives -1. A result
        // of 0 means it caught the signal and exited with status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits for a child that ends by itself.
    int Wait()
    {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits up to waitMs for the child to end; its exit status, -1 when it did not exit
    // normally, -2 when it is still running (it is then killed).
    int WaitFor(int waitMs)
    {
        // Polls with WNOHANG every 10 ms instead of blocking, so a child that never ends is
        // noticed; a wait of 10000 ms means at most about 1000 checks.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // m_pid stays set on timeout, so the destructor later kills and reaps the child.
        return -2;
    }

    // Returns the bytes earlier OutLine calls buffered, followed by everything still in the pipe.
    // read blocks until the child's output closes, so callers use it only after Stop.
    std::string RestOfOut()
    {
        std::string rest = m_outBuffer;
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_out, buffer, sizeof buffer)) > 0)
            rest.append(buffer, static_cast<size_t>(n));
        return rest;
    }

private:
    // Serves a line from the buffer when one is complete, and drops the newline. Otherwise it
    // polls fd for the time left, reads up to 4096 bytes and tries again. It gives nothing on
    // timeout, a poll error or end-of-file; a trailing partial line stays in the buffer.
    static std::optional<std::string> ReadLine(int fd, std::string& buffer, int waitMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (true) {
            size_t newline = buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return line;
            }
            // The time left is recomputed on each pass, so several short reads together never wait
            // longer than waitMs.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outBuffer;
    std::string m_errBuffer;
};

// Runs a tool to completion. It returns the exit code, or -1 when the tool could not be started or
// ended by a signal.
int RunToEnd(const std::vector<std::string>& args)
{
    Child child(args);
    return child.Started() ? child.Wait() : -1;
}

// Gives the lower-case hex form of the digest: the 16 MD5 bytes become 32 characters, two per byte
// through "%02x".
std::string Md5(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Formats t in the local zone as twelve digits, year, month, day, hour and minute; the 16-byte
// buffer holds them plus the terminator. The refusal cases show that a stamp ten minutes off is
// rejected, so the stamp must match the service's clock.
std::string LocalStamp(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M", &local);
    return text;
}

using test_support::ReadFile;

// Parent folders are created first, so nested paths such as "sub dir/file a.bin" can be written in
// one call. Binary mode writes the bytes unchanged.
void WriteAll(const fs::path& path, const std::string& data)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// CRC-32 as eight zero-padded lower-case hex digits, the form compared with the manifest's crc
// field. crc32(0, Z_NULL, 0) supplies the starting value, so empty data gives "00000000".
std::string Crc(const std::string& data)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08lx",
                  crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return text;
}

// The address path as the client builds it: blanks become %20, nothing else is escaped.
std::string AddressPath(const std::string& path)
{
    std::string out;
    // For example "x y  z.dat" becomes "x%20y%20%20z.dat". Non-ASCII bytes pass through unchanged.
    for (char c : path)
        out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

// When a transfer fails, status stays 0 and connects stays -1, so a failed transfer never matches
// an expected status code.
struct Reply {
    long status = 0;
    std::string body;
    // The number of new connections libcurl opened for this transfer; 0 means it reused a
    // kept-alive one.
    long connects = -1;
};

// libcurl write callback. Returning size*count tells libcurl every byte was taken; any other count
// would abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Reuses the caller's handle, so consecutive calls on one handle may share a connection. Options
// are set again on each call because reply.body is a new local each time.
Reply Get(CURL* curl, const std::string& url)
{
    Reply reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // keep ".." for the service to judge
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // Caps the whole transfer at 20 seconds, so a stuck service fails the test instead of hanging
    // it.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &reply.connects);
    }
    return reply;
}

// Makes one request on a fresh handle, which opens its own connection and frees it on return.
Reply Get(const std::string& url)
{
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    return Get(curl.get(), url);
}

class ToolsTest : public ::testing::Test {
protected:
    // Builds the source tree once per suite under a per-process folder, publishes it, and starts
    // one service that every ToolsTest case shares. The large file is filled from a fixed seed, so
    // every run serves the same bytes. Port 0 lets the service choose free ports, which it reports
    // on its first output line.
    static void SetUpTestSuite()
    {
        s_dir = fs::temp_directory_path() / ("quillane-tools-" + std::to_string(getpid()));
        fs::remove_all(s_dir);
        std::mt19937 rng(7);
        std::string big(300 * 1024 + 17, '\0');  // several stream chunks and an odd tail
        for (char& c : big)
            c = static_cast<char>(rng());
        // The set covers an empty file, single and double blanks, deep nesting and non-ASCII
        // names. Each one is checked both as published and as served.
        s_files = {
            {"readme.txt", "hello\n"},
            {"empty.bin", ""},
            {"sub dir/file a.bin", big},
            {"nested/deep/er/x y  z.dat", "blanks twice"},
            {"données/naïve é.txt", "non-ASCII"},
        };
        for (const auto& [path, data] : s_files)
            WriteAll(s_dir / "src" / path, data);
        ASSERT_EQ(Publish(s_dir / "src"), 0);

        // --fail-once names /readme.txt, which FailOnceAnswers500ThenServes relies on.
        // SignedRequestsServeVersionManifestAndEveryFile therefore skips that file.
        s_service = std::make_unique<Child>(
            std::vector<std::string>{QUILLANE_SERVICE_EXE, "--root", (s_dir / "root").string(), "--port", "0",
                                     "--time-port", "0", "--log", (s_dir / "log.jsonl").string(), "--fail-once",
                                     "/readme.txt"},
            std::vector<std::string>{std::string("QUILLANE_SIGNING_KEY=") + kKey});
        std::optional<std::string> line = s_service->OutLine();
        ASSERT_TRUE(line) << "no listening line";
        int port = 0, timePort = 0;
        // Both ports come from the listening line, and sscanf must fill exactly two fields or
        // setup stops.
        ASSERT_EQ(std::sscanf(line->c_str(), "quillane-service: listening on 127.0.0.1 port %d, time port %d", &port,
                              &timePort),
                  2)
            << *line;
        s_base = "http://127.0.0.1:" + std::to_string(port);
        // The time address is requested as is, without a signature.
        s_timeUrl = "http://127.0.0.1:" + std::to_string(timePort) + "/";
    }

    // Stops the service with SIGTERM and expects exit status 0. It then reads the service's
    // remaining output, which reaches end-of-file after Stop, and its JSON-lines log, and checks
    // that neither contains the key.
    static void TearDownTestSuite()
    {
        if (s_service) {
            EXPECT_EQ(s_service->Stop(SIGTERM), 0);
        }
        std::string output = s_service ? s_service->RestOfOut() : "";
        std::string log = ReadFile(s_dir / "log.jsonl");
        EXPECT_EQ(output.find(kKey), std::string::npos);
        EXPECT_EQ(log.find(kKey), std::string::npos);
        s_service.reset();
        fs::remove_all(s_dir);
    }

    // Publishes src into the shared root as package 25516, version 7.1, and returns the
    // publisher's exit code.
    static int Publish(const fs::path& src)
    {
        return RunToEnd({QUILLANE_PUBLISH_EXE, "--root", (s_dir / "root").string(), "--package", kPackage,
                         "--version", kVersion, src.string()});
    }

    // Builds a signed address: the stamp of when, then the MD5 of key + stamp + path, then the
    // path. Stamp 202101010005 and path /version/25516.txt give base/202101010005/<32 hex
    // digits>/version/25516.txt. when and key are parameters so tests can build stale, future or
    // wrongly keyed addresses.
    static std::string Signed(const std::string& path, std::time_t when = std::time(nullptr),
                              const std::string& key = kKey)
    {
        std::string stamp = LocalStamp(when);
        return s_base + "/" + stamp + "/" + Md5(key + stamp + path) + path;
    }

    static std::string FileUrl(const std::string& path)
    {
        // The digest covers the escaped path, the same form that is sent.
        return Signed(std::string("/") + kPackage + "/" + kVersion + "/" + AddressPath(path));
    }

    // State shared by all ToolsTest cases. A test that changes the root must publish the first
    // tree again, as RepublishReplacesTheVersionAsAWhole does.
    static inline fs::path s_dir;
    static inline std::map<std::string, std::string> s_files;
    static inline std::unique_ptr<Child> s_service;
    static inline std::string s_base;
    static inline std::string s_timeUrl;
};

TEST_F(ToolsTest, PublishedFolderRoundTripsWithSizesAndCrcs)
{
    EXPECT_EQ(ReadFile(s_dir / "root/version/25516.txt"), kVersion);
    Json::Value manifest;
    std::istringstream text(ReadFile(s_dir / "root/25516/7.1.json"));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &manifest, nullptr));
    const Json::Value& files = manifest["files"];
    ASSERT_TRUE(files.isArray());
    ASSERT_EQ(files.size(), s_files.size());
    // Each manifest entry must name a source file, and the count equals the number of sources, so
    // entries and sources match one to one.
    for (const Json::Value& entry : files) {
        std::string path = entry["path"].asString();
        ASSERT_TRUE(s_files.count(path)) << path;
        const std::string& data = s_files[path];
        // file_size must be an unsigned 64-bit JSON number, not a string.
        EXPECT_TRUE(entry["file_size"].isUInt64());
        EXPECT_EQ(entry["file_size"].asUInt64(), data.size()) << path;
        EXPECT_EQ(entry["crc"].asString(), Crc(data)) << path;
        EXPECT_EQ(ReadFile(s_dir / "root/25516/7.1" / path), data) << path;
    }
}

TEST_F(ToolsTest, SignedRequestsServeVersionManifestAndEveryFile)
{
    Reply version = Get(Signed("/version/25516.txt"));
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, kVersion);
    Reply manifest = Get(Signed("/25516/7.1.json"));
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.body, ReadFile(s_dir / "root/25516/7.1.json"));
    for (const auto& [path, data] : s_files) {
        if (path == "readme.txt")
            continue;  // fails once by design; see FailOnce
        Reply file = Get(FileUrl(path));
        EXPECT_EQ(file.status, 200) << path;
        // Uses == inside EXPECT_TRUE so a mismatch on the 300 KiB file prints only its size, not
        // its bytes.
        EXPECT_TRUE(file.body == data) << path << ": " << file.body.size() << " bytes";
    }
}

TEST_F(ToolsTest, RefusesBadSignaturesAndPathsOutsideTheRoot)
{
    std::time_t now = std::time(nullptr);
    std::string stamp = LocalStamp(now);
    // goodDigest signs /version/25516.txt only. Reusing it on another path, or upper-casing it,
    // must fail, so the digest is bound to the exact path and compared case-sensitively.
    std::string goodDigest = Md5(kKey + stamp + "/version/25516.txt");
    std::string upper = goodDigest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    struct Case {
        const char* what;
        std::string url;
        long status;
    } cases[] = {
        {"other key", Signed("/version/25516.txt", now, "AAAAAAAAAAAAAAAAAAAAAA"), 403},
        {"digest of another path", s_base + "/" + stamp + "/" + goodDigest + "/25516/7.1.json", 403},
        {"upper-case digest", s_base + "/" + stamp + "/" + upper + "/version/25516.txt", 403},
        {"stale by 10 minutes", Signed("/version/25516.txt", now - 600), 403},
        {"ahead by 10 minutes", Signed("/version/25516.txt", now + 600), 403},
        {"unsigned", s_base + "/version/25516.txt", 403},
        {"dot-dot", Signed("/25516/7.1/../7.1.json"), 404},
        {"dot-dot to outside", Signed("/25516/7.1/../../../log.jsonl"), 404},
        {"encoded dot-dot", Signed("/25516/7.1/%2e%2e/%2E%2E/version/25516.txt"), 404},
        {"encoded slash", Signed("/25516/7.1/..%2f..%2fversion/25516.txt"), 404},
        {"absolute", Signed("//etc/passwd"), 404},
        {"missing file", FileUrl("no such file.bin"), 404},
        {"folder", FileUrl("sub dir"), 404},
    };
    // The path cases carry valid signatures over the path as written, and CURLOPT_PATH_AS_IS keeps
    // it unchanged. Their 404 therefore comes from the path checks, not from the signature. No
    // reply may contain the readme text "hello".
    for (const Case& c : cases) {
        Reply reply = Get(c.url);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.body.find("hello"), std::string::npos) << c.what;
    }
    // The log line of a refused request still carries the path, never the key.
    EXPECT_NE(ReadFile(s_dir / "log.jsonl").find("\"status\":403"), std::string::npos);
}

// Relies on no earlier request for readme.txt: the first answer is 500 and the next one is served
// normally.
TEST_F(ToolsTest, FailOnceAnswers500ThenServes)
{
    EXPECT_EQ(Get(FileUrl("readme.txt")).status, 500);
    Reply second = Get(FileUrl("readme.txt"));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "hello\n");
}

TEST_F(ToolsTest, TimeServiceAnswersJsonWithAnInteger)
{
    Reply reply = Get(s_timeUrl);
    ASSERT_EQ(reply.status, 200);
    Json::Value value;
    std::istringstream text(reply.body);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &value, nullptr)) << reply.body;
    ASSERT_TRUE(value["time"].isInt64()) << reply.body;
    // Allows 60 seconds between the service's clock and the test's clock.
    EXPECT_NEAR(static_cast<double>(value["time"].asInt64()), static_cast<double>(std::time(nullptr)), 60.0);
}

TEST_F(ToolsTest, KeepsConnectionsAliveAndServesClientsAtOnce)
{
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    Reply first = Get(curl.get(), Signed("/version/25516.txt"));
    Reply second = Get(curl.get(), Signed("/25516/7.1.json"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(second.status, 200);
    // With one handle, a second request that opens 0 new connections shows the first connection
    // was kept alive.
    EXPECT_EQ(second.connects, 0) << "the second request opened a new connection";

    // Several clients, each holding its connection open, all get the large file.
    const std::string& big = s_files["sub dir/file a.bin"];
    std::vector<std::thread> clients;
    // Uses int elements rather than vector<bool>, so each thread writes its own element without
    // sharing bits with the others.
    std::vector<int> ok(12, 0);
    for (size_t i = 0; i < ok.size(); ++i)
        clients.emplace_back([&, i] {
            CurlHandle own(curl_easy_init(), &curl_easy_cleanup);
            Reply a = Get(own.get(), FileUrl("sub dir/file a.bin"));
            Reply b = Get(own.get(), FileUrl("sub dir/file a.bin"));
            ok[i] = a.status == 200 && b.status == 200 && a.body == big && b.body == big;
        });
    for (std::thread& t : clients)
        t.join();
    for (size_t i = 0; i < ok.size(); ++i)
        EXPECT_TRUE(ok[i]) << "client " << i;
}

// Republishes the same package and version from a smaller tree. Files absent from the new source
// must vanish, changed files and the manifest must be replaced, and no dot-named temporary entry
// may remain in the package folder.
TEST_F(ToolsTest, RepublishReplacesTheVersionAsAWhole)
{
    fs::path second = s_dir / "src2";
    WriteAll(second / "readme.txt", "hello\n");
    WriteAll(second / "sub dir/file a.bin", "now small");
    ASSERT_EQ(Publish(second), 0);
    EXPECT_FALSE(fs::exists(s_dir / "root/25516/7.1/empty.bin"));
    EXPECT_EQ(ReadFile(s_dir / "root/25516/7.1/sub dir/file a.bin"), "now small");
    Reply file = Get(FileUrl("sub dir/file a.bin"));
    EXPECT_EQ(file.body, "now small");
    std::string manifest = ReadFile(s_dir / "root/25516/7.1.json");
    EXPECT_EQ(manifest.find("empty.bin"), std::string::npos);
    // "now small" is 9 bytes, so the rewritten manifest must carry that size.
    EXPECT_NE(manifest.find("\"file_size\":9"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(s_dir / "root/25516"))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();

    // Put the first content back for the other tests.
    ASSERT_EQ(Publish(s_dir / "src"), 0);
}

// Every bad call must fail and write no version file. Only the final good call writes version 7.1.
TEST(ToolsPublish, RefusesBadInput)
{
    fs::path dir = fs::temp_directory_path() / ("quillane-publish-" + std::to_string(getpid()));
    fs::remove_all(dir);
    WriteAll(dir / "good/a.txt", "a");
    WriteAll(dir / "percent/100%.txt", "a");
    WriteAll(dir / "colon/a:b.txt", "a");
    fs::create_directories(dir / "empty");
    auto publish = [&](const char* id, const char* version, const char* src) {
        return RunToEnd({QUILLANE_PUBLISH_EXE, "--root", (dir / "root").string(), "--package", id, "--version",
                         version, (dir / src).string()});
    };
    // Versions containing "..", a blank or a leading dot, a non-numeric id, and the id 99999999999
    // are all refused.
    EXPECT_NE(publish("25516", "../x", "good"), 0);
    EXPECT_NE(publish("25516", "7 1", "good"), 0);
    EXPECT_NE(publish("25516", ".7", "good"), 0);
    EXPECT_NE(publish("abc", "7.1", "good"), 0);
    EXPECT_NE(publish("99999999999", "7.1", "good"), 0);
    EXPECT_NE(publish("25516", "7.1", "percent"), 0);  // "%" would read as an escape
    EXPECT_NE(publish("25516", "7.1", "colon"), 0);    // the client would refuse the list
    // An empty source folder and a missing one are refused as well.
    EXPECT_NE(publish("25516", "7.1", "empty"), 0);
    EXPECT_NE(publish("25516", "7.1", "missing"), 0);
    EXPECT_FALSE(fs::exists(dir / "root/version/25516.txt"));
    EXPECT_EQ(publish("25516", "7.1", "good"), 0);
    EXPECT_EQ(ReadFile(dir / "root/version/25516.txt"), "7.1");
    fs::remove_all(dir);
}

// A source tree with one hostile entry beside a good file: links, FIFOs and devices are never
// read through, the publisher ends promptly, names the entry and leaves nothing behind.
TEST(ToolsPublish, PublishesOnlyRegularFilesInsideTheSource)
{
    fs::path dir = fs::temp_directory_path() / ("quillane-publish-links-" + std::to_string(getpid()));
    fs::remove_all(dir);
    WriteAll(dir / "outside/secret.txt", "SECRET-OUTSIDE");
    // Passed to the publisher, so a link to /proc/self/environ that was read through would carry
    // this value into the root.
    const std::string envSecret = "QUILLANE_TEST_SECRET=in-the-environment";
    // link(to) returns a maker that creates a symbolic link at entry pointing to to. Each maker
    // reports false when the system refuses, and that case is then skipped.
    auto link = [](const std::string& to) {
        return [to](const fs::path& entry) { return symlink(to.c_str(), entry.c_str()) == 0; };
    };
    auto fifo = [](const fs::path& entry) { return mkfifo(entry.c_str(), 0644) == 0; };
    struct Case {
        const char* what;
        const char* entry;  // created under the source folder
        std::function<bool(const fs::path&)> make;
        bool followLinks;
        bool published;
    } cases[] = {
        {"link to the environment", "env.txt", link("/proc/self/environ"), false, false},
        {"link to the environment, following links", "env.txt", link("/proc/self/environ"), true, false},
        {"link out of the tree", "out.txt", link((dir / "outside/secret.txt").string()), false, false},
        {"relative link out of the tree, following links", "out.txt", link("../../outside/secret.txt"), true, false},
        {"linked folder out of the tree", "linked", link((dir / "outside").string()), true, false},
        {"link inside the tree", "inner.txt", link("a.txt"), false, false},
        {"link inside the tree, following links", "inner.txt", link("a.txt"), true, true},
        {"FIFO", "pipe", fifo, false, false},
        {"device node", "null", [](const fs::path& entry) { return mknod(entry.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; },
         false, false},
    };
    std::string skipped;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path src = dir / std::to_string(index) / "src";
        // Each case gets its own numbered folder holding a fresh src and root, so no case sees
        // another's output.
        fs::path root = dir / std::to_string(index++) / "root";
        WriteAll(src / "a.txt", "a");
        // Creating a device node, for example, can be refused without privileges. The errno of the
        // failing call is recorded and the case is skipped, not failed.
        if (!c.make(src / c.entry)) {
            skipped += std::string(c.what) + ": cannot be made here (" + std::strerror(errno) + "); ";
            continue;
        }
        std::vector<std::string> args = {QUILLANE_PUBLISH_EXE, "--root", root.string(), "--package", kPackage,
                                         "--version", kVersion};
        if (c.followLinks)
            args.push_back("--follow-links");
        args.push_back(src.string());
        Child publish(args, {envSecret});
        ASSERT_TRUE(publish.Started());
        // The first error line is read before waiting for exit. Both waits are capped at 10 s, so
        // a publisher blocked on the FIFO shows up as -2.
        std::optional<std::string> message = publish.ErrLine(10000);
        int status = publish.WaitFor(10000);
        ASSERT_NE(status, -2) << "still running after 10 s";
        // Only a link inside the tree with --follow-links is published, and it carries the
        // target's content "a". Every other case must exit with 1, name the entry in its message,
        // and leave neither the version file nor the version folder.
        if (c.published) {
            EXPECT_EQ(status, 0) << message.value_or("");
            EXPECT_EQ(ReadFile(root / kPackage / kVersion / c.entry), "a");
        } else {
            EXPECT_EQ(status, 1);
            ASSERT_TRUE(message);
            EXPECT_NE(message->find(c.entry), std::string::npos) << *message;
            EXPECT_FALSE(fs::exists(root / "version" / (std::string(kPackage) + ".txt")));
            EXPECT_FALSE(fs::exists(root / kPackage / kVersion));
            if (fs::exists(root / kPackage)) {
                EXPECT_TRUE(fs::is_empty(root / kPackage)) << "a temporary folder was left behind";
            }
        }
        if (!fs::exists(root))
            continue;
        // In every case, no regular file under root may contain the outside secret or the
        // environment value.
        for (const auto& file : fs::recursive_directory_iterator(root)) {
            if (!file.is_regular_file())
                continue;
            std::string bytes = ReadFile(file.path());
            EXPECT_EQ(bytes.find("SECRET-OUTSIDE"), std::string::npos) << file.path();
            EXPECT_EQ(bytes.find("in-the-environment"), std::string::npos) << file.path();
        }
    }
    fs::remove_all(dir);
    // The skip comes after the loop, so the cases that could be made still ran; the ones that
    // could not are listed in the skip message.
    if (!skipped.empty())
        GTEST_SKIP() << "not run: " << skipped;
}

// --- quillane-events ---

std::string Deflate(const std::string& text)
{
    // compressBound gives the largest output zlib can produce. compress writes the real length
    // back into size, and the string is trimmed to it.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
             static_cast<uLong>(text.size()));
    out.resize(size);
    return out;
}

void SendDatagram(int port, const std::string& data)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

// Gives a null value when text is not JSON, so comparing a bad line with the event fails instead
// of throwing.
Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr);
    return value;
}

TEST(ToolsEvents, PrintsInflatedEventsAndSkipsBrokenDatagrams)
{
    // Port 0 lets the sink choose a free port, which it reports on standard error.
    Child sink({QUILLANE_EVENTS_EXE, "--host", "127.0.0.1", "--port", "0"});
    ASSERT_TRUE(sink.Started());
    std::optional<std::string> listening = sink.ErrLine();
    ASSERT_TRUE(listening);
    int port = 0;
    ASSERT_EQ(std::sscanf(listening->c_str(), "quillane-events: listening on 127.0.0.1 port %d", &port), 1)
        << *listening;

    // The reporter's pretty layout, with escapes, UTF-8 and an unsigned 32-bit number.
    const std::string event =
        "{\n    \"_x\": \"game_download_status\",\n    \"note\": \"a \\\"q\\\"\\tcaf\xc3\xa9\",\n"
        "    \"game_id\": 25516,\n    \"speed\": 4294967295\n}";
    struct Case {
        const char* what;
        std::string datagram;
        bool printed;
    } cases[] = {
        {"zlib event", Deflate(event), true},
        {"plain JSON, not zlib", event, false},
        {"garbage", std::string("\x78\x9c\x01\x02garbage", 11), false},
        {"truncated zlib", Deflate(event).substr(0, 12), false},
        {"zlib of text that is not JSON", Deflate("not json {"), false},
        {"zlib of a JSON array", Deflate("[1,2]"), false},
        {"empty datagram", "", false},
        {"second zlib event", Deflate("{\"_x\": \"talvik_event_track\", \"x_event_id\": \"launch\"}"), true},
        // 229 bytes of zlib that once overflowed the reader's stack.
        {"100,000 nested arrays", Deflate("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"), false},
        {"65 levels", Deflate("{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}"), false},
        {"64 levels, the most accepted", Deflate("{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}"), true},
    };
    int printed = 0;
    for (const Case& c : cases) {
        SendDatagram(port, c.datagram);
        printed += c.printed;
    }
    // Guards the table itself: exactly three cases are marked as printed, matching the three lines
    // read below.
    ASSERT_EQ(printed, 3);
    std::optional<std::string> first = sink.OutLine();
    std::optional<std::string> second = sink.OutLine();
    std::optional<std::string> third = sink.OutLine();
    ASSERT_TRUE(first && second && third) << "events missing";
    EXPECT_EQ(ParseJson(*first), ParseJson(event));
    // The printed form is compact: no newline inside the event, 4294967295 kept as an integer, and
    // UTF-8 bytes kept as they are rather than escaped.
    EXPECT_EQ(first->find('\n'), std::string::npos);
    EXPECT_NE(first->find("\"speed\":4294967295"), std::string::npos) << *first;
    EXPECT_NE(first->find("caf\xc3\xa9"), std::string::npos) << *first;
    EXPECT_EQ(ParseJson(*second)["x_event_id"].asString(), "launch");
    EXPECT_EQ(*third, "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}");

    int skipped = 0;
    // Counts lines on standard error that contain "skipped". It waits up to 10 s per line until
    // eight have arrived, then 200 ms, so extra lines are still counted before the loop ends.
    // Eight is the number of cases not marked as printed.
    while (std::optional<std::string> line = sink.ErrLine(skipped < 8 ? 10000 : 200))
        skipped += line->find("skipped") != std::string::npos;
    EXPECT_EQ(skipped, 8);
    // SIGINT must end the sink with status 0 and leave nothing more on standard output.
    EXPECT_EQ(sink.Stop(SIGINT), 0);
    EXPECT_EQ(sink.RestOfOut(), "");
}

}  // namespace
