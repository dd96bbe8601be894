// The nginx site of deploy/nginx against the real nginx: the installer's client installs from it,
// it refuses what quillane-service refuses, and it accepts the previous key while keys rotate.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>

#include "download/download_manager.h"
#include "download_fixture.h"
#include "fault_fixture.h"
#include "util/md5.h"

namespace {

using namespace engine_test;

test_support::UdpSink* g_sink = nullptr;

// The retry waits of the in-process engine become a few milliseconds.
void FastSleep(int milliseconds) { usleep(milliseconds * 2); }

// Registered at static initialisation so it runs before any test; gtest takes ownership of the
// environment. It is handed FastSleep as the engine's sleep, so a retry wait of 1000 ms turns into
// usleep(2000), which is 2 ms.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment(&FastSleep, &g_sink));

// A second key that a rotating site still accepts as the previous one.
constexpr const char* kPreviousKey = "0ldKeyStillInFlight987";
// A key the site holds in no case until the rotation step, where it becomes the current key.
constexpr const char* kOtherKey = "n0tTheKeyOfThisSite123";

using Clock = std::chrono::steady_clock;

// A port that was free a moment ago (nginx cannot be asked for any free port).
int PickPort()
{
    // Binding to port 0 lets the kernel choose a free loopback port. The socket is closed before
    // nginx binds the port, so the port may be taken in between, which is why NginxSite retries.
    // The result is 0 when the bind or the lookup fails.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// nginx with the site of deploy/nginx on free loopback ports, in a prefix of its own; stopped
// when destroyed, or when the test process dies.
class NginxSite {
public:
    // keyFile empty: the keys come from env (name, value pairs).
    NginxSite(const fs::path& tree, const fs::path& keyFile,
              const std::vector<std::pair<std::string, std::string>>& env = {})
    {
        // Another program may take a picked port before nginx binds it: try again.
        for (int attempt = 0; attempt < 8 && m_pid < 0; ++attempt) {
            // Each attempt gets its own prefix, so the pid file, logs and output of a failed nginx
            // never mix with those of the next attempt.
            const fs::path prefix = m_dir.Path() / ("try" + std::to_string(attempt));
            fs::create_directories(prefix);
            // Both ports are picked afresh on each attempt because a clash on either one makes the
            // start fail.
            m_port = PickPort();
            m_timePort = PickPort();
            if (Start(prefix, tree, keyFile, env))
                m_prefix = prefix;
        }
    }
    // The process is stopped with SIGTERM, and its exit is polled every 10 ms. After 10 s it is
    // killed with SIGKILL and reaped, so no child outlives the test.
    ~NginxSite()
    {
        if (m_pid < 0)
            return;
        kill(m_pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            usleep(10000);
        }
    }
    // Copying is deleted because the object owns one running process and stops it on destruction.
    NginxSite(const NginxSite&) = delete;
    NginxSite& operator=(const NginxSite&) = delete;

    // m_pid is set only when Start saw nginx's own pid in its pid file, so a site that failed all
    // eight attempts reports false.
    bool Running() const { return m_pid > 0; }
    int Port() const { return m_port; }
    int TimePort() const { return m_timePort; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string TimeUrl() const { return "http://127.0.0.1:" + std::to_string(m_timePort) + "/"; }
    // Holds the message, output and error log of the most recent failed attempt, for the assertion
    // message.
    std::string ErrorLog() const { return m_log; }
    // Requests answered so far, one line each (nginx's combined format).
    std::string AccessLog() const { return ReadFile(m_prefix / "logs" / "access.log"); }

private:
    // Returns true only once nginx has bound its sockets. On false it leaves m_log set and m_pid
    // at -1, and the constructor's loop then tries a new prefix and new ports.
    bool Start(const fs::path& prefix, const fs::path& tree, const fs::path& keyFile,
               const std::vector<std::pair<std::string, std::string>>& env)
    {
        // Two workers are asked for, and the access log is switched on because the missing-file
        // test counts the requests in it.
        std::vector<std::string> args = {QUILLANE_NGINX_SCRIPT, "run", "--prefix", prefix.string(),
                                         "--tree", tree.string(), "--workers", "2", "--access-log",
                                         "--listen", "127.0.0.1:" + std::to_string(m_port),
                                         "--time-listen", "127.0.0.1:" + std::to_string(m_timePort)};
        // With no key file, the script gets no --key-file and the keys must come from the
        // environment pairs.
        if (!keyFile.empty()) {
            args.push_back("--key-file");
            args.push_back(keyFile.string());
        }
        test_support::ChildOptions options;
        options.args = args;
        options.output = (prefix / "output.txt").string();
        // The child is ended along with the test process, so a crashed test leaves no nginx
        // behind.
        options.endWithParent = true;
        // Both key variables are removed from the inherited environment first, so keys in the
        // runner's environment never reach nginx. The caller's pairs are appended after these two
        // removals.
        options.env = {{"QUILLANE_SIGNING_KEY", std::nullopt},
                       {"QUILLANE_SIGNING_KEY_PREVIOUS", std::nullopt}};
        for (const auto& [name, value] : env)
            options.env.emplace_back(name, value);
        // A negative pid means the child could not be started at all.
        const pid_t pid = test_support::StartChild(options);
        if (pid < 0) {
            m_log = "nginx could not be started";
            return false;
        }
        // The script execs nginx, which writes its pid file once its sockets are bound.
        const fs::path pidFile = prefix / "nginx.pid";
        // The child is polled every 10 ms for up to 20 s.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (Clock::now() < deadline) {
            // The child exited before writing a matching pid file. The script's output and nginx's
            // error log together explain why.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                m_log = ReadFile(prefix / "output.txt") + ReadFile(prefix / "logs" / "error.log");
                return false;
            }
            std::string text = ReadFile(pidFile);
            // The pid in the file must equal the child's own pid, which holds because the script
            // execs nginx. A file that is empty, half written or holds another pid is not taken as
            // a start.
            if (!text.empty() && std::atoi(text.c_str()) == pid) {
                m_pid = pid;
                return true;
            }
            usleep(10000);
        }
        // On timeout the child is killed and reaped, so the next attempt starts clean.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        m_log = "nginx did not start within 20 s";
        return false;
    }

    // Every attempt's prefix lies below this directory.
    TempDir m_dir;
    // This is the prefix of the attempt that started; AccessLog reads below it, and it stays empty
    // if no attempt started.
    fs::path m_prefix;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_timePort = 0;
    std::string m_log;
};

// Status 0 means no parsable HTTP answer came back: the connect or send failed, or the reply had
// no status line or header end.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // Names must be given in lower case to match. A header that is absent gives an empty string.
    std::string Header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One GET of target exactly as given (no normalising of dots or escapes) on its own connection.
Reply RawGet(int port, const std::string& target)
{
    Reply reply;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A 10 s receive timeout keeps a stalled server from hanging the read loop.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return reply;
    }
    // "Connection: close" makes the server close the socket after its answer, which is how the
    // recv loop below ends with 0.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return reply;
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    // The end of the header block separates the headers from the body.
    const std::size_t end = text.find("\r\n\r\n");
    if (text.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
        return reply;
    // The status is the number after the first space, so "HTTP/1.1 404 Not Found" gives 404.
    reply.status = std::atoi(text.c_str() + text.find(' ') + 1);
    // The body is kept exactly as received after the blank line.
    reply.body = text.substr(end + 4);
    std::istringstream lines(text.substr(0, end));
    std::string line;
    // This skips the status line so that only header lines reach the loop.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        // Leading spaces after the colon are removed. The trailing '\r' remains because getline
        // splits only on '\n', so the next step removes it.
        value.erase(0, value.find_first_not_of(' '));
        if (!value.empty() && value.back() == '\r')
            value.pop_back();
        // A repeated header name keeps only its last value.
        reply.headers[name] = value;
    }
    return reply;
}

// The local-time stamp of now + offset seconds, as the client writes it.
std::string Stamp(int offsetSeconds = 0)
{
    // The format gives 12 digits: year, month, day, hour and minute in local time. The 16-byte
    // buffer holds them and the terminating NUL.
    const std::time_t t = std::time(nullptr) + offsetSeconds;
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M", &local);
    return text;
}

// "/STAMP/DIGEST" + sent, the digest made over signedPath (by default the path as sent).
std::string Signed(const std::string& key, const std::string& stamp, const std::string& sent,
                   const std::string& signedPath = {})
{
    // The digest is 32 hex characters over key, stamp and path concatenated. The stamp takes
    // indices 1 to 12 and the digest indices 14 to 45, so the path begins at index 46. The tests
    // below rely on those offsets.
    return "/" + stamp + "/" + Md5Hex(key + stamp + (signedPath.empty() ? sent : signedPath)) + sent;
}

// Bytes 0x80-0xFF as %XX, the way libcurl sends them.
std::string EscapeHighBytes(const std::string& path)
{
    // Only bytes at 0x80 and above are escaped; ASCII, including spaces and existing %XX, passes
    // unchanged.
    std::string out;
    for (unsigned char c : path) {
        char text[4];
        // "%%%02X" renders a byte such as 0xC3 as "%C3": three characters plus NUL fit text[4].
        std::snprintf(text, sizeof text, "%%%02X", c);
        out += c >= 0x80 ? std::string(text) : std::string(1, static_cast<char>(c));
    }
    return out;
}

void WriteKeys(const fs::path& file, const std::string& text)
{
    // The new keys are written beside the key file and narrowed to owner read and write before the
    // rename, so the key file never appears with wider permissions.
    const fs::path temp = file.string() + ".new";
    WriteFile(temp, text);
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(temp, file);  // a reader sees the old keys or the new ones
}

// A status of -1 means no status was recorded; out is the child's combined output.
struct CliRun {
    int status = -1;
    std::string out;
};

// quillane-cli download with the client settings pointing at site and the given key; every
// folder the installer may write to lies below sandbox.
CliRun RunCli(const NginxSite& site, const std::string& key, int game, const fs::path& install,
              const fs::path& sandbox)
{
    // The output file lies in the sandbox, so each run's output stays with that run.
    const fs::path output = sandbox / "cli-output.txt";
    test_support::ChildOptions options;
    options.args = {QUILLANE_CLI_EXE, "download", "--game", std::to_string(game), "--dir",
                    install.string()};
    options.output = output.string();
    // The service, time URL and key point the CLI at the site. The remaining variables move every
    // folder, shortcut and registry write the installer makes into the sandbox.
    options.env = {
        {"QUILLANE_SERVICE_URL", site.Url()},
        {"QUILLANE_TIME_URL", site.TimeUrl()},
        {"QUILLANE_SIGNING_KEY", key},
        {"ProgramFiles(x86)", (sandbox / "Program Files (x86)").string()},
        {"ProgramData", (sandbox / "ProgramData").string()},
        {"QUILLANE_DESKTOP_DIR", (sandbox / "desktop").string()},
        {"QUILLANE_REGISTRY_FILE", (sandbox / "registry.reg").string()},
        // Events go to a port nobody reads.
        {"QUILLANE_EVENT_PORT", std::to_string(PickPort())},
    };
    // RunChild waits for the CLI to exit, so the install is complete when the snapshot is taken.
    const int status = test_support::RunChild(options);
    return {status, ReadFile(output)};
}

// Every file below dir with its bytes, relative paths prefixed with prefix.
void AddFiles(std::map<std::string, std::string>& files, const fs::path& dir, const std::string& prefix)
{
    // The keys are the snapshot's relative paths, so a prefix places a package's files where the
    // installer puts them.
    for (const auto& [path, bytes] : fault_test::Snapshot(dir))
        files[prefix + path] = bytes;
}

TEST(NginxSite, InstallsTheDemoGameByteForByte)
{
    // The three packages and their versions are published into the tree, and game 25516 is
    // installed from it through the site.
    TempDir work;
    const fs::path source = work.Path() / "src", tree = work.Path() / "tree";
    const fs::path keys = work.Path() / "keys", install = work.Path() / "install";
    // The demo game tool writes one source folder per package below source.
    ASSERT_EQ(RunTool({QUILLANE_DEMO_GAME_EXE, "--out", source.string()}), 0);
    for (const auto& [package, version] :
         std::vector<std::pair<std::string, std::string>>{{"23646", "1.0.4"}, {"25516", "13.21.1"}, {"332904062", "7.1"}})
        ASSERT_EQ(RunTool({QUILLANE_PUBLISH_EXE, "--root", tree.string(), "--package", package,
                           "--version", version, (source / package).string()}), 0);
    // The key file holds just one key, on a line of its own.
    WriteKeys(keys, std::string(kKey) + "\n");
    NginxSite site(tree, keys);
    ASSERT_TRUE(site.Running()) << site.ErrorLog();

    // The sandbox is work itself, so the install and every folder the installer writes to share
    // one temporary directory.
    const CliRun run = RunCli(site, kKey, 25516, install, work.Path());
    ASSERT_EQ(run.status, 0) << run.out;

    // The launcher package goes to "Riot Client" inside the game folder.
    std::map<std::string, std::string> expected;
    AddFiles(expected, source / "25516", "");
    AddFiles(expected, source / "332904062", "");
    AddFiles(expected, source / "23646", "Riot Client/");
    // The installed snapshot evidently lists this folder as an entry of its own, with empty bytes,
    // so the expectation adds one.
    expected["Riot Client/"] = "";  // the folder itself
    // These names guard the test's coverage. If the demo game lost its non-ASCII and blank names,
    // the install would no longer exercise them.
    for (const char* name : {"Game/Config/语言 设置.ini", "Game/Plugins/Café Crème/plugin.json"})
        EXPECT_EQ(expected.count(name), 1u) << "the demo game no longer has " << name;
    const std::map<std::string, std::string> installed = fault_test::Snapshot(install);
    // The size check and the two loops together require exactly the published set of paths with
    // identical bytes.
    EXPECT_EQ(installed.size(), expected.size());
    for (const auto& [path, bytes] : installed)
        EXPECT_EQ(expected.count(path), 1u) << "not published: " << path;
    for (const auto& [path, bytes] : expected) {
        auto it = installed.find(path);
        ASSERT_NE(it, installed.end()) << "missing " << path;
        EXPECT_TRUE(it->second == bytes) << "different bytes in " << path;
    }
}

// Every case goes to quillane-service and to the site, both holding the same tree and key.
TEST(NginxSite, AnswersLikeTheService)
{
    TempDir work;
    const fs::path tree = work.Path() / "tree", keys = work.Path() / "keys";
    // The 70000-byte file sits under a folder with non-ASCII characters and a blank.
    const std::string blank = "blank named", accented = Bytes(70000, 7), plain = "plain\n";
    Publish(tree, 7001, "1.0", {{"a b.txt", blank}, {"Café Crème/ü x.bin", accented}, {"data/x.json", plain}});
    // outside.txt lies above the tree, as the target for the path-escape cases.
    WriteFile(work.Path() / "outside.txt", "secret");
    // The folder imitates one publish leaves while it works. Serving it must fail even with a
    // valid signature.
    fs::create_directories(tree / "7001" / ".1.0.tmp-abc");
    WriteFile(tree / "7001" / ".1.0.tmp-abc" / "a b.txt", "half published");
    WriteKeys(keys, std::string(kKey) + "\n");
    NginxSite site(tree, keys);
    ASSERT_TRUE(site.Running()) << site.ErrorLog();
    LocalService service(tree);
    ASSERT_TRUE(service.Running());
    // The port is the number after the last ':' of the URL.
    const int servicePort = std::atoi(service.Url().c_str() + service.Url().rfind(':') + 1);
    // The service's time endpoint is read from the environment the test environment set, not from
    // the service object.
    const std::string serviceTime = std::getenv("QUILLANE_TIME_URL");
    const int serviceTimePort = std::atoi(serviceTime.c_str() + serviceTime.rfind(':') + 1);

    const std::string now = Stamp();
    const std::string accentedPath = "/7001/1.0/Café%20Crème/ü%20x.bin";
    const std::string manifestSigned = Signed(kKey, now, "/7001/1.0.json");
    std::string tampered = Signed(kKey, now, "/version/7001.txt");
    // Index 20 lies inside the digest (indices 14 to 45). Flipping it between '0' and '1' always
    // changes the digest by one character.
    tampered[20] = tampered[20] == '0' ? '1' : '0';
    std::string upper = Signed(kKey, now, "/version/7001.txt");
    // Indices 14 to 45 cover exactly the digest, so only the hex letters change case.
    for (std::size_t i = 14; i < 46; ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    const char* const kForbidden = "forbidden: bad or stale signature\n";
    const char* const kNotFound = "not found\n";
    struct Case {
        const char* name;
        std::string target;
        int status;
        // The manifest case leaves the body empty, so its content is not compared.
        std::string body;     // exact, when not empty
        std::string caching;  // the site's Cache-Control, for answers of 200
    };
    const char* const kNoCache = "no-cache";
    const char* const kImmutable = "public, max-age=31536000, immutable";
    // Stamps are to the minute: the offsets stay a minute away from the 5-minute edges.
    const std::vector<Case> cases = {
        {"version file", Signed(kKey, now, "/version/7001.txt"), 200, "1.0", kNoCache},
        {"manifest", manifestSigned, 200, "", kNoCache},
        {"blank as %20", Signed(kKey, now, "/7001/1.0/a%20b.txt"), 200, blank, kImmutable},
        {"json game file", Signed(kKey, now, "/7001/1.0/data/x.json"), 200, plain, kImmutable},
        {"non-ASCII signed raw, sent as %XX", Signed(kKey, now, EscapeHighBytes(accentedPath), accentedPath),
         200, accented, kImmutable},
        {"non-ASCII signed and sent as %XX", Signed(kKey, now, EscapeHighBytes(accentedPath)), 200,
         accented, kImmutable},
        {"stamp three minutes old", Signed(kKey, Stamp(-180), "/version/7001.txt"), 200, "1.0", kNoCache},
        {"wrong key", Signed(kOtherKey, now, "/version/7001.txt"), 403, kForbidden, ""},
        {"stamp six minutes old", Signed(kKey, Stamp(-360), "/version/7001.txt"), 403, kForbidden, ""},
        {"stamp seven minutes ahead", Signed(kKey, Stamp(420), "/version/7001.txt"), 403, kForbidden, ""},
        {"no such month", Signed(kKey, "202613011200", "/version/7001.txt"), 403, kForbidden, ""},
        {"tampered digest", tampered, 403, kForbidden, ""},
        {"upper-case digest", upper, 403, kForbidden, ""},
        {"signed for another file", manifestSigned.substr(0, 46) + "/version/7001.txt", 403, kForbidden, ""},
        {"unsigned", "/version/7001.txt", 403, kForbidden, ""},
        {"root", "/", 403, kForbidden, ""},
        {"dots leave the tree", Signed(kKey, now, "/7001/1.0/../../../outside.txt"), 404, kNotFound, ""},
        {"escaped dots", Signed(kKey, now, "/7001/1.0/%2e%2e/%2e%2e/%2e%2e/outside.txt"), 404, kNotFound, ""},
        {"escaped slash", Signed(kKey, now, "/7001/1.0/..%2f..%2f..%2foutside.txt"), 404, kNotFound, ""},
        {"not a package path", Signed(kKey, now, "/outside.txt"), 404, kNotFound, ""},
        {"a folder", Signed(kKey, now, "/7001/1.0"), 404, kNotFound, ""},
        {"publish's temporary folder", Signed(kKey, now, "/7001/.1.0.tmp-abc/a%20b.txt"), 404, kNotFound, ""},
        {"missing file", Signed(kKey, now, "/7001/1.0/none.bin"), 404, kNotFound, ""},
    };
    // Every target goes unchanged to both servers, and both must give the case's status. The site
    // alone must also give the expected Cache-Control: no-store on every refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply fromSite = RawGet(site.Port(), c.target);
        const Reply fromService = RawGet(servicePort, c.target);
        EXPECT_EQ(fromService.status, c.status);
        EXPECT_EQ(fromSite.status, c.status);
        if (!c.body.empty()) {
            EXPECT_TRUE(fromService.body == c.body);
            EXPECT_TRUE(fromSite.body == c.body) << fromSite.body.substr(0, 200);
        }
        if (c.status == 200)
            EXPECT_EQ(fromSite.Header("cache-control"), c.caching);
        else
            EXPECT_EQ(fromSite.Header("cache-control"), "no-store");
    }

    // The time endpoints answer the same form: {"time": SECONDS}.
    for (int port : {site.TimePort(), serviceTimePort}) {
        // Both the site's and the service's time ports are asked for "/".
        const Reply reply = RawGet(port, "/");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("content-type"), "application/json");
        long long seconds = 0;
        // The buffer is zeroed so that whatever %7c stores stays NUL-terminated for the string
        // comparison.
        char rest[8] = {};
        // A count of 2 needs both the seconds and text after the closing brace. The check after it
        // then requires that text to be one newline.
        ASSERT_EQ(std::sscanf(reply.body.c_str(), "{\"time\": %lld}%7c", &seconds, rest), 2) << reply.body;
        EXPECT_STREQ(rest, "\n");
        // The reported time must be within 5 s of this process's clock.
        EXPECT_LE(std::llabs(seconds - static_cast<long long>(std::time(nullptr))), 5);
    }
}

// Keys from the key file or the environment: the current and the previous one are accepted, a
// third is not; a new key file takes effect without a restart.
TEST(NginxSite, AcceptsThePreviousKeyDuringRotation)
{
    TempDir work;
    const fs::path tree = work.Path() / "tree", keys = work.Path() / "keys";
    const std::string payload = Bytes(200000, 9);
    Publish(tree, 7001, "1.0", {{"bin/game data.bin", payload}, {"Ünïcode folder/é.txt", "é"}});
    // The key file lists the current key first and then the previous one, one per line.
    WriteKeys(keys, std::string(kKey) + "\n" + kPreviousKey + "\n");
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"QUILLANE_SIGNING_KEY", kKey}, {"QUILLANE_SIGNING_KEY_PREVIOUS", kPreviousKey}};
    // The same checks run once with the keys from the key file and once with the keys from the
    // environment.
    for (bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile ? "key file" : "environment");
        // An empty key path makes Start pass no --key-file, so nginx gets the two variables from
        // environment.
        NginxSite site(tree, fromFile ? keys : fs::path(),
                       fromFile ? std::vector<std::pair<std::string, std::string>>() : environment);
        ASSERT_TRUE(site.Running()) << site.ErrorLog();
        // Each call signs the version file with a fresh stamp and returns only the site's status.
        auto status = [&](const char* key) {
            return RawGet(site.Port(), Signed(key, Stamp(), "/version/7001.txt")).status;
        };
        EXPECT_EQ(status(kKey), 200);
        EXPECT_EQ(status(kPreviousKey), 200);
        EXPECT_EQ(status(kOtherKey), 403);

        // An installer still signing with the previous key completes.
        TempDir sandbox;
        const fs::path install = sandbox.Path() / "game";
        // The installer signs every request with the previous key, from the version file through
        // to the last game file.
        const CliRun run = RunCli(site, kPreviousKey, 7001, install, sandbox.Path());
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(ReadFile(install / "bin" / "game data.bin") == payload);
        EXPECT_EQ(ReadFile(install / "Ünïcode folder" / "é.txt"), "é");

        if (fromFile) {
            // The next rotation: the previous key goes, the current one becomes the previous.
            WriteKeys(keys, std::string(kOtherKey) + "\n" + kKey + "\n");
            EXPECT_EQ(status(kOtherKey), 200);
            EXPECT_EQ(status(kKey), 200);
            EXPECT_EQ(status(kPreviousKey), 403);
            // This puts back the original two keys.
            WriteKeys(keys, std::string(kKey) + "\n" + kPreviousKey + "\n");
        }
    }
}

// The installer's engine against the site with a file missing from the tree: Failed after the
// automatic retries, and the end event names the address that failed.
TEST(NginxSite, MissingFileEndsInFailedWithItsAddress)
{
    TempDir work, install;
    const fs::path tree = work.Path() / "tree", keys = work.Path() / "keys";
    Publish(tree, 7003, "2.0", {{"ok.bin", Bytes(1000, 1)}, {"gone file.bin", Bytes(1000, 2)}});
    // The manifest still lists the file, but the tree no longer has it, so the site answers 404
    // for it.
    fs::remove(tree / "7003" / "2.0" / "gone file.bin");
    WriteKeys(keys, std::string(kKey) + "\n");
    NginxSite site(tree, keys);
    ASSERT_TRUE(site.Running()) << site.ErrorLog();
    // The in-process engine reads these variables, so they point it at the site for this test
    // only.
    EnvOverride url("QUILLANE_SERVICE_URL", site.Url());
    EnvOverride time("QUILLANE_TIME_URL", site.TimeUrl());
    EnvOverride key("QUILLANE_SIGNING_KEY", kKey);

    // The progress callback runs on the engine's threads; the mutex and condition variable carry
    // the Failed count to the waiting test.
    struct Outcome {
        std::mutex lock;
        std::condition_variable changed;
        int failed = 0;  // guarded by lock
    } outcome;
    // The lambda captures nothing, so it can serve as a plain callback; it reaches the Outcome
    // through the user pointer.
    auto onProgress = [](void* user, const GameDownloadProgressInfo& info) {
        auto* o = static_cast<Outcome*>(user);
        std::lock_guard<std::mutex> guard(o->lock);
        if (info.status == Failed) {
            ++o->failed;
            o->changed.notify_all();
        }
    };
    CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance();
    // Only datagrams after this count belong to this download.
    const std::size_t before = g_sink->Count();
    const std::u16string folder = install.Path().u16string();
    ASSERT_TRUE(manager->StartDownload(7003, folder.c_str(), onProgress, nullptr, &outcome));
    {
        std::unique_lock<std::mutex> guard(outcome.lock);
        // The predicate also covers a Failed report that arrived before the wait began, and
        // spurious wakeups. The wait gives up after 120 s.
        ASSERT_TRUE(outcome.changed.wait_for(guard, std::chrono::seconds(120), [&] { return outcome.failed > 0; }));
    }
    manager->StopDownload(7003);
    // Two new datagrams are awaited. The one at index before + 1 is taken as the end event.
    ASSERT_TRUE(g_sink->WaitForCount(before + 2, std::chrono::seconds(30)));
    // The sink's port gets the JSON text uncompressed.
    const std::string text = g_sink->Datagrams()[before + 1];
    Json::Value event;
    Json::CharReaderBuilder builder;
    std::string errors;
    // A compressed datagram is inflated; otherwise, if Inflate gives no value, the text is used as
    // it came.
    std::istringstream stream(test_support::UdpSink::Inflate(text).value_or(text));
    ASSERT_TRUE(Json::parseFromStream(builder, stream, &event, &errors)) << text;
    EXPECT_EQ(event["download_event_id"].asString(), "download_end");
    EXPECT_EQ(event["game_id"].asInt(), 7003);
    EXPECT_EQ(event["is_download_complete"].asInt(), 0);
    // http://127.0.0.1:PORT/STAMP/DIGEST/7003/2.0/gone%20file.bin
    const std::string failed = event["download_failed_url"].asString();
    const std::string base = site.Url() + "/";
    ASSERT_EQ(failed.compare(0, base.size(), base), 0) << failed;
    // The 45 characters after base are the 12-digit stamp, a slash and the 32-digit digest. The
    // rest must be the escaped path of the missing file.
    EXPECT_EQ(failed.substr(base.size() + 45), "/7003/2.0/gone%20file.bin") << failed;
    // A failed file leaves nothing at its name in the install folder.
    EXPECT_FALSE(fs::exists(install.Path() / "gone file.bin"));
    // The first attempt and the ten automatic retries each asked for the file once.
    std::istringstream log(site.AccessLog());
    int refused = 0;
    for (std::string line; std::getline(log, line);)
        refused += line.find("/7003/2.0/gone%20file.bin HTTP/1.1\" 404 ") != std::string::npos;
    EXPECT_EQ(refused, 11) << site.AccessLog();
    // This polls for up to 30 s (3000 × 10 ms) until the manager drops the job, so the singleton
    // holds no job for 7003 when the test ends.
    for (int i = 0; i < 3000 && manager->IsJobRegistered(7003); ++i)
        usleep(10000);
}

}  // namespace
