// quillane-service: a local download service (signed version files, manifests and game
// files from a published ROOT) and the server-time service on a second port.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/tool_support.h"
#include "util/file_descriptor.h"
#include "util/md5.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: quillane-service --root ROOT [--key KEY] [--host 127.0.0.1] [--port 39480]\n"
    "                        [--time-port 39481] [--log FILE] [--threads 16] [--fail-once SUFFIX]\n"
    "                        [test knobs below]\n"
    "\n"
    "Serves packages published with quillane-publish under signed addresses\n"
    "  /TIMESTAMP/DIGEST/version/ID.txt, /TIMESTAMP/DIGEST/ID/V.json, /TIMESTAMP/DIGEST/ID/V/PATH\n"
    "where TIMESTAMP is the local time YYYYMMDDHHMM (within 5 minutes of this machine's clock)\n"
    "and DIGEST the lower-case hex MD5 of KEY + TIMESTAMP + the path as sent.\n"
    "The time service on --time-port answers GET / with {\"time\": SECONDS_SINCE_1970}.\n"
    "\n"
    "  --key KEY          signing key; better given in the environment as QUILLANE_SIGNING_KEY\n"
    "  --port 0           any free port (the \"listening\" line names the ports taken)\n"
    "  --log FILE         append one JSON line per request\n"
    "  --fail-once SUFFIX answer 500 once to the first request whose path ends with SUFFIX\n"
    "                     (may be given several times)\n"
    "\n"
    "Test knobs (fault injection; SUFFIX matches the end of the signed path, each may repeat):\n"
    "  --fail-share PERCENT     answer 503 to about PERCENT in 100 signed requests\n"
    "  --seed N                 seed of --fail-share (default 1), for repeatable runs\n"
    "  --drop-at-byte N:SUFFIX  the first reply for SUFFIX sends N body bytes, then the\n"
    "                           connection is closed\n"
    "  --stall SUFFIX           the first reply for SUFFIX sends half its body, then nothing\n"
    "                           more (the connection is closed after 30 s)\n"
    "  --redirect-loop SUFFIX   every reply for SUFFIX is a 302 back to the same address\n"
    "  --redirect-scheme SUFFIX every reply for SUFFIX is a 302 to file:// of the served file\n"
    "  --chunk-pause-ms N       game file bodies pause N ms after every 64 KiB (a slow link)\n"
    "Stops on SIGINT or SIGTERM.\n";

constexpr std::time_t kMaxClockSkew = 5 * 60;
constexpr size_t kChunkSize = 64 * 1024;

struct Options {
    std::string root;
    std::string key;
    std::string host = "127.0.0.1";
    int port = 39480;
    int timePort = 39481;
    std::string logPath;
    size_t threads = 16;
    std::vector<std::string> failOnce;
    // Test knobs (see the usage text).
    int failSharePercent = 0;
    unsigned seed = 1;
    std::vector<std::pair<size_t, std::string>> dropAtByte;  // byte, suffix; each used once
    std::vector<std::string> stall;                           // each used once
    std::vector<std::string> redirectLoop;
    std::vector<std::string> redirectScheme;
    int chunkPauseMs = 0;
};

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What the test knobs do to the body of one reply.
struct BodyFault {
    std::optional<size_t> dropAt;   // close the connection after this many bytes
    std::optional<size_t> stallAt;  // stop sending after this many bytes
    int pauseMs = 0;                // after each chunk
};

// Appends one JSON line per request; shared by the pool threads.
class RequestLog {
public:
    explicit RequestLog(FILE* file) : m_file(file) {}
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;
    ~RequestLog()
    {
        if (m_file)
            std::fclose(m_file);
    }

    void Write(const httplib::Request& req, const httplib::Response& res)
    {
        Json::Value line(Json::objectValue);
        line["time"] = static_cast<Json::Int64>(std::time(nullptr));
        line["method"] = req.method;
        line["path"] = req.target;
        line["referer"] = req.get_header_value("Referer");
        line["user_agent"] = req.get_header_value("User-Agent");
        line["status"] = res.status;
        size_t bytes = 0;
        if (req.method != "HEAD")
            bytes = res.content_provider_ ? res.content_length_ : res.body.size();
        line["bytes"] = static_cast<Json::UInt64>(bytes);
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        std::string text = Json::writeString(builder, line) + "\n";
        std::lock_guard<std::mutex> lock(m_lock);
        std::fwrite(text.data(), 1, text.size(), m_file);
        std::fflush(m_file);
    }

private:
    std::mutex m_lock;  // guards writes to m_file
    FILE* m_file;
};

class DownloadService {
public:
    explicit DownloadService(Options options) : m_options(std::move(options))
    {
        std::error_code ec;
        m_realRoot = fs::canonical(m_options.root, ec);
    }

    bool RootExists() const { return !m_realRoot.empty(); }

    void Handle(const httplib::Request& req, httplib::Response& res)
    {
        std::string target = req.target.substr(0, req.target.find('?'));
        std::string timestamp, digest, path;
        if (!SplitSigned(target, timestamp, digest, path) || !SignatureMatches(timestamp, digest, path)) {
            Answer(res, 403, "forbidden: bad or stale signature\n");
            return;
        }
        if (ConsumeFailOnce(path)) {
            Answer(res, 500, "failing once as asked\n");
            return;
        }
        if (FailsByShare()) {
            Answer(res, 503, "failing a share of requests as asked\n");
            return;
        }
        if (Matches(m_options.redirectLoop, path)) {
            // A new connection each time, so that no keep-alive limit ends the loop.
            res.set_redirect(req.target, 302);
            res.set_header("Connection", "close");
            return;
        }
        std::optional<std::string> relative = tools::PercentDecode(std::string_view(path).substr(1));
        if (!relative || !tools::IsSafeRelativePath(*relative) || !IsPackagePath(*relative)) {
            Answer(res, 404, "not found\n");
            return;
        }
        if (Matches(m_options.redirectScheme, path)) {
            res.set_redirect("file://" + (m_realRoot / *relative).string(), 302);
            return;
        }
        ServeFile(*relative, res, TakeBodyFault(path, *relative));
    }

private:
    static bool Matches(const std::vector<std::string>& suffixes, const std::string& path)
    {
        return std::any_of(suffixes.begin(), suffixes.end(),
                           [&](const std::string& suffix) { return EndsWith(path, suffix); });
    }

    bool FailsByShare()
    {
        if (m_options.failSharePercent <= 0)
            return false;
        std::lock_guard<std::mutex> lock(m_failLock);
        return static_cast<int>(m_random() % 100) < m_options.failSharePercent;
    }

    // Drop and stall knobs are used up by the first matching reply; the pause applies to every
    // game file.
    BodyFault TakeBodyFault(const std::string& path, const std::string& relative)
    {
        BodyFault fault;
        if (!relative.starts_with("version/") && !relative.ends_with(".json"))
            fault.pauseMs = m_options.chunkPauseMs;
        std::lock_guard<std::mutex> lock(m_failLock);
        auto drop = std::find_if(m_options.dropAtByte.begin(), m_options.dropAtByte.end(),
                                 [&](const auto& knob) { return EndsWith(path, knob.second); });
        if (drop != m_options.dropAtByte.end()) {
            fault.dropAt = drop->first;
            m_options.dropAtByte.erase(drop);
        }
        auto stall = std::find_if(m_options.stall.begin(), m_options.stall.end(),
                                  [&](const std::string& suffix) { return EndsWith(path, suffix); });
        if (stall != m_options.stall.end()) {
            fault.stallAt = 0;  // half of the size, filled in by ServeFile
            m_options.stall.erase(stall);
        }
        return fault;
    }

    static void Answer(httplib::Response& res, int status, const char* text)
    {
        res.status = status;
        res.set_content(text, "text/plain");
    }

    // "/TIMESTAMP/DIGEST/PATH" -> its three parts; path keeps its leading "/".
    static bool SplitSigned(const std::string& target, std::string& timestamp, std::string& digest, std::string& path)
    {
        if (target.size() < 1 + 12 + 1 + 32 + 2 || target[0] != '/' || target[13] != '/' || target[46] != '/')
            return false;
        timestamp = target.substr(1, 12);
        digest = target.substr(14, 32);
        path = target.substr(46);
        return std::all_of(digest.begin(), digest.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }

    bool SignatureMatches(const std::string& timestamp, const std::string& digest, const std::string& path) const
    {
        std::optional<std::time_t> stamp = tools::ParseTimestamp(timestamp);
        if (!stamp)
            return false;
        std::time_t now = std::time(nullptr);
        if (*stamp > now + kMaxClockSkew || *stamp < now - kMaxClockSkew)
            return false;
        auto matches = [&](const std::string& signedPath) {
            std::string expected = Md5Hex(m_options.key + timestamp + signedPath);
            return expected.size() == digest.size() &&
                   CRYPTO_memcmp(expected.data(), digest.data(), digest.size()) == 0;
        };
        if (matches(path))
            return true;
        // The client signs non-ASCII bytes raw, but libcurl sends them as %XX.
        std::string raw = tools::UnescapeHighBytes(path);
        return raw != path && matches(raw);
    }

    bool ConsumeFailOnce(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_failLock);
        auto it = std::find_if(m_options.failOnce.begin(), m_options.failOnce.end(), [&](const std::string& suffix) {
            return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
        if (it == m_options.failOnce.end())
            return false;
        m_options.failOnce.erase(it);
        return true;
    }

    // version/ID.txt, ID/V.json or ID/V/PATH; publish leaves its temporary folders as ID/.NAME.
    static bool IsPackagePath(const std::string& relative)
    {
        size_t slash = relative.find('/');
        if (slash == std::string::npos)
            return false;
        std::string first = relative.substr(0, slash);
        std::string rest = relative.substr(slash + 1);
        if (first == "version")
            return rest.find('/') == std::string::npos && rest.size() > 4 && rest.ends_with(".txt");
        if (!std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        if (rest[0] == '.')
            return false;
        return rest.find('/') != std::string::npos || rest.ends_with(".json");
    }

    void ServeFile(const std::string& relative, httplib::Response& res, BodyFault fault)
    {
        std::error_code ec;
        fs::path real = fs::canonical(m_realRoot / relative, ec);
        auto [rootEnd, realIt] = std::mismatch(m_realRoot.begin(), m_realRoot.end(), real.begin(), real.end());
        if (ec || rootEnd != m_realRoot.end()) {
            Answer(res, 404, "not found\n");
            return;
        }
        auto file = std::make_shared<FileDescriptor>(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st{};
        if (!file->Valid() || ::fstat(file->Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            Answer(res, 404, "not found\n");
            return;
        }
        const char* type = "application/octet-stream";
        if (relative.ends_with(".json"))
            type = "application/json";
        else if (relative.starts_with("version/"))
            type = "text/plain";
        if (fault.stallAt)
            fault.stallAt = static_cast<size_t>(st.st_size) / 2;
        res.status = 200;
        res.set_content_provider(static_cast<size_t>(st.st_size), type,
                                 [file, fault](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (fault.dropAt && offset >= *fault.dropAt)
                                         return false;  // closes the connection mid-body
                                     if (fault.stallAt && offset >= *fault.stallAt) {
                                         for (int i = 0; i < 300 && sink.is_writable(); ++i)
                                             std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                         return false;
                                     }
                                     size_t limit = std::min(length, kChunkSize);
                                     if (fault.dropAt)
                                         limit = std::min(limit, *fault.dropAt - offset);
                                     if (fault.stallAt)
                                         limit = std::min(limit, *fault.stallAt - offset);
                                     char buffer[kChunkSize];
                                     ssize_t n = ::pread(file->Get(), buffer, limit, static_cast<off_t>(offset));
                                     if (n <= 0)
                                         return false;  // the file shrank or cannot be read: abort
                                     if (!sink.write(buffer, static_cast<size_t>(n)))
                                         return false;
                                     if (fault.pauseMs > 0)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(fault.pauseMs));
                                     return true;
                                 });
    }

    Options m_options;  // failOnce, dropAtByte, stall guarded by m_failLock; the rest read-only
    fs::path m_realRoot;
    std::mutex m_failLock;  // also guards m_random
    std::minstd_rand m_random{m_options.seed};
};

bool ParseInt(const char* text, long low, long high, int& out)
{
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < low || value > high)
        return false;
    out = static_cast<int>(value);
    return true;
}

bool ParsePort(const char* text, int& port)
{
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < 0 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

// Binds server to host:port (0 = any free port); returns the port taken or -1.
int Bind(httplib::Server& server, const std::string& host, int port)
{
    if (port == 0)
        return server.bind_to_any_port(host);
    return server.bind_to_port(host, port) ? port : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (tools::AnswerVersion(argc, argv, "quillane-service"))
        return 0;
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        bool ok = i + 1 < argc;
        if (ok) {
            const char* value = argv[i + 1];
            if (arg == "--root")
                options.root = value;
            else if (arg == "--key") {
                options.key = value;
                // Hide the key from other users' process listings.
                std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
            } else if (arg == "--host")
                options.host = value;
            else if (arg == "--port")
                ok = ParsePort(value, options.port);
            else if (arg == "--time-port")
                ok = ParsePort(value, options.timePort);
            else if (arg == "--log")
                options.logPath = value;
            else if (arg == "--threads")
                ok = (options.threads = std::strtoul(value, nullptr, 10)) > 0 && options.threads <= 1024;
            else if (arg == "--fail-once")
                options.failOnce.push_back(value);
            else if (arg == "--fail-share")
                ok = ParseInt(value, 0, 100, options.failSharePercent);
            else if (arg == "--seed") {
                int seed = 0;
                ok = ParseInt(value, 0, 1 << 30, seed);
                options.seed = static_cast<unsigned>(seed);
            } else if (arg == "--drop-at-byte") {
                const char* colon = std::strchr(value, ':');
                int byte = 0;
                ok = colon && colon[1] && ParseInt(std::string(value, colon).c_str(), 0, 1 << 30, byte);
                if (ok)
                    options.dropAtByte.emplace_back(static_cast<size_t>(byte), colon + 1);
            } else if (arg == "--stall")
                options.stall.push_back(value);
            else if (arg == "--redirect-loop")
                options.redirectLoop.push_back(value);
            else if (arg == "--redirect-scheme")
                options.redirectScheme.push_back(value);
            else if (arg == "--chunk-pause-ms")
                ok = ParseInt(value, 0, 10000, options.chunkPauseMs);
            else
                ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "quillane-service: bad argument %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
        ++i;
    }
    if (options.key.empty()) {
        const char* env = std::getenv("QUILLANE_SIGNING_KEY");
        options.key = env ? env : "";
    }
    if (options.root.empty() || options.key.empty()) {
        std::fprintf(stderr, "quillane-service: --root and a signing key (QUILLANE_SIGNING_KEY or --key) are needed\n");
        return 2;
    }

    std::unique_ptr<RequestLog> log;
    if (!options.logPath.empty()) {
        FILE* file = std::fopen(options.logPath.c_str(), "ae");
        if (!file) {
            std::fprintf(stderr, "quillane-service: cannot open %s: %s\n", options.logPath.c_str(), std::strerror(errno));
            return 1;
        }
        log = std::make_unique<RequestLog>(file);
    }

    const std::string host = options.host;
    const int port = options.port;
    const int timePort = options.timePort;
    const size_t threads = options.threads;
    DownloadService service(std::move(options));
    if (!service.RootExists()) {
        std::fprintf(stderr, "quillane-service: the root folder does not exist\n");
        return 1;
    }

    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    httplib::Server files;
    files.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    files.set_keep_alive_max_count(1000);
    // An idle kept-alive connection holds a pool thread and delays a stop until it times out.
    files.set_keep_alive_timeout(2);
    // Headers and body go out in separate writes; without this each small reply waits for the
    // client's delayed acknowledgement.
    files.set_tcp_nodelay(true);
    files.set_pre_routing_handler([&service](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD")
            return httplib::Server::HandlerResponse::Unhandled;
        service.Handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });

    httplib::Server time;
    time.new_task_queue = [] { return new httplib::ThreadPool(4); };
    time.set_keep_alive_timeout(2);
    time.set_tcp_nodelay(true);
    time.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"time\": " + std::to_string(static_cast<long long>(std::time(nullptr))) + "}\n",
                        "application/json");
    });
    if (log) {
        auto logger = [&log](const httplib::Request& req, const httplib::Response& res) { log->Write(req, res); };
        files.set_logger(logger);
        time.set_logger(logger);
    }

    int filesPort = Bind(files, host, port);
    if (filesPort < 0) {
        std::fprintf(stderr, "quillane-service: cannot listen on %s port %d\n", host.c_str(), port);
        return 1;
    }
    int timePortTaken = Bind(time, host, timePort);
    if (timePortTaken < 0) {
        std::fprintf(stderr, "quillane-service: cannot listen on %s port %d\n", host.c_str(), timePort);
        return 1;
    }
    std::thread filesThread([&files] { files.listen_after_bind(); });
    std::thread timeThread([&time] { time.listen_after_bind(); });
    std::printf("quillane-service: listening on %s port %d, time port %d\n", host.c_str(), filesPort, timePortTaken);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    files.stop();
    time.stop();
    filesThread.join();
    timeThread.join();
    std::printf("quillane-service: stopped\n");
    return 0;
}
