// quillane-service: a local download service (signed version files, manifests and game
// files from a published ROOT) and the server-time service on a second port.
//
// Event-driven (libmicrohttpd, epoll, a few worker threads): an idle or slow client costs a
// connection slot, never a thread. Connections are bounded in number, per client address,
// in header time, in idle time and in requests; request headers are bounded in size.

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/tool_support.h"
#include "util/file_descriptor.h"
#include "util/md5.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Printed for --help and after a rejected argument; it spells out the signed address form that
// SplitSigned and SignatureMatches check.
constexpr const char* kUsage =
    "usage: quillane-service --root ROOT [--key-file FILE] [--host 127.0.0.1] [--port 39480]\n"
    "                        [--time-port 39481] [--log FILE] [--log-max-bytes N] [--threads 4]\n"
    "                        [--max-connections 1024] [--per-client 128] [--header-timeout 10]\n"
    "                        [--idle-timeout 30] [--max-requests 1000] [--fail-once SUFFIX]\n"
    "                        [test knobs below]\n"
    "\n"
    "Serves packages published with quillane-publish under signed addresses\n"
    "  /TIMESTAMP/DIGEST/version/ID.txt, /TIMESTAMP/DIGEST/ID/V.json, /TIMESTAMP/DIGEST/ID/V/PATH\n"
    "where TIMESTAMP is the local time YYYYMMDDHHMM (within 5 minutes of this machine's clock)\n"
    "and DIGEST the lower-case hex MD5 of KEY + TIMESTAMP + the path as sent.\n"
    "The time service on --time-port answers GET / with {\"time\": SECONDS_SINCE_1970}, and\n"
    "GET /in-flight with the number of requests taken whose log line is still to come.\n"
    "\n"
    "  QUILLANE_SIGNING_KEY  the signing key (environment), 22 letters and digits; or\n"
    "  --key-file FILE       the key as the first line of FILE\n"
    "  --port 0              any free port (the \"listening\" line names the ports taken)\n"
    "  --log FILE            append one JSON line per request; when FILE would grow past\n"
    "                        --log-max-bytes (default 64 MiB, 0 = never) it becomes FILE.1\n"
    "  --threads N           worker threads of the download port (1-64)\n"
    "  --max-connections N   open connections served; beyond them requests get 503\n"
    "  --per-client N        open connections from one client address\n"
    "  --header-timeout S    seconds for a request's headers to arrive, and for the next\n"
    "                        request on a kept-alive connection\n"
    "  --idle-timeout S      seconds without any progress before a connection is closed\n"
    "  --max-requests N      requests on one connection before it is closed\n"
    "  --fail-once SUFFIX    answer 500 once to the first request whose path ends with SUFFIX\n"
    "                        (may be given several times)\n"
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
    "Only GET and HEAD are served. A single byte range is answered with 206; several ranges\n"
    "with the whole file. Stops on SIGINT or SIGTERM.\n";

// A signed timestamp is accepted up to 300 seconds before or after this machine's clock.
constexpr std::time_t kMaxClockSkew = 5 * 60;
// Also the block size of callback bodies and the interval between --chunk-pause-ms pauses.
constexpr size_t kChunkSize = 64 * 1024;
// Memory of one connection, request headers included: more headers get 431.
constexpr size_t kConnectionMemory = 32 * 1024;
// How long a stalled reply stays open, and how often its peer is looked at meanwhile.
constexpr auto kStallTime = std::chrono::seconds(30);
constexpr auto kStallLook = std::chrono::milliseconds(20);
// Sent in the Retry-After header of the 503 given past --max-connections.
constexpr int kRetryAfterSeconds = 5;

// Filled by main; DownloadService keeps its own copy and removes the once-only knobs from it as
// they are used.
struct Options {
    std::string root;
    std::string key;
    std::string host = "127.0.0.1";
    int port = 39480;
    int timePort = 39481;
    std::string logPath;
    long logMaxBytes = 64L * 1024 * 1024;
    unsigned threads = 4;
    unsigned maxConnections = 1024;
    unsigned perClient = 128;
    unsigned headerTimeout = 10;
    unsigned idleTimeout = 30;
    unsigned maxRequests = 1000;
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

// An empty suffix matches every text, so an empty knob value applies to every signed path.
bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One JSON line per request, appended with one write each; the file is renamed to FILE.1
// when it would grow past the limit.
class RequestLog {
public:
    // maxBytes 0 or less turns rotation off.
    RequestLog(std::string path, long maxBytes) : m_path(std::move(path)), m_maxBytes(maxBytes) {}

    // Returns an empty text on success or an error text. The size of what the file already holds
    // is taken from fstat, so rotation counts lines written by earlier runs.
    std::string Open()
    {
        auto fd = std::make_shared<FileDescriptor>(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        struct stat st{};
        if (!fd->Valid() || ::fstat(fd->Get(), &st) != 0)
            return "cannot open " + m_path + ": " + std::strerror(errno);
        m_fd = std::move(fd);
        m_size = static_cast<long>(st.st_size);
        return {};
    }

    void Write(const std::string& line)
    {
        std::shared_ptr<FileDescriptor> fd;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_maxBytes > 0 && m_size > 0 && m_size + static_cast<long>(line.size()) > m_maxBytes) {
                // Rare: only the rename and a fresh open happen under the lock.
                auto fresh = std::make_shared<FileDescriptor>();
                if (::rename(m_path.c_str(), (m_path + ".1").c_str()) == 0)
                    *fresh = FileDescriptor(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
                if (fresh->Valid()) {
                    m_fd = std::move(fresh);
                    m_size = 0;
                }
            }
            m_size += static_cast<long>(line.size());
            // Taking a copy of the shared pointer keeps the descriptor open for this write even
            // when another thread rotates and replaces m_fd meanwhile.
            fd = m_fd;
        }
        // The write happens outside the lock; O_APPEND places every line at the current end of the
        // file.
        if (::write(fd->Get(), line.data(), line.size()) < 0)
            return;  // a full disk must not stop the service
    }

private:
    const std::string m_path;
    const long m_maxBytes;
    std::mutex m_lock;  // guards m_fd and m_size
    std::shared_ptr<FileDescriptor> m_fd;
    long m_size = 0;
};

// Resumes suspended connections at their time; everything at once when stopping.
class Resumer {
public:
    // m_thread is the last member, so the mutex, the condition variable and the map are
    // constructed before Run starts using them.
    Resumer() : m_thread([this] { Run(); }) {}
    Resumer(const Resumer&) = delete;
    Resumer& operator=(const Resumer&) = delete;
    // StopAll resumes whatever is still suspended and makes Run return, so the join cannot wait
    // forever.
    ~Resumer()
    {
        StopAll();
        m_thread.join();
    }

    // Suspends connection (from its content reader) until when; false once stopping.
    bool SuspendUntil(MHD_Connection* connection, Clock::time_point when)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopping)
            return false;
        // Suspending and queuing under one lock means Run can never try to resume a connection
        // before it is in m_due.
        MHD_suspend_connection(connection);
        // A multimap, so several connections due at the same moment are all kept.
        m_due.emplace(when, connection);
        m_wake.notify_one();
        return true;
    }

    bool Stopping()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_stopping;
    }

    // Resumes every connection now and refuses further suspensions.
    void StopAll()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
        for (const auto& [when, connection] : m_due)
            MHD_resume_connection(connection);
        m_due.clear();
        m_wake.notify_one();
    }

private:
    // Resumes every entry that is due (or all of them once stopping), then sleeps until the
    // earliest remaining time or until SuspendUntil or StopAll signals a change.
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        while (true) {
            while (!m_due.empty() && (m_stopping || m_due.begin()->first <= Clock::now())) {
                MHD_resume_connection(m_due.begin()->second);
                m_due.erase(m_due.begin());
            }
            if (m_stopping)
                return;
            if (m_due.empty())
                m_wake.wait(lock);
            else
                m_wake.wait_until(lock, m_due.begin()->first);
        }
    }

    std::mutex m_lock;  // guards m_due and m_stopping
    std::condition_variable m_wake;
    std::multimap<Clock::time_point, MHD_Connection*> m_due;
    bool m_stopping = false;
    std::thread m_thread;
};

// One client connection: its socket for the header deadline, and its requests so far.
struct ConnectionState {
    int fd = -1;
    bool awaitingHeaders = true;  // guarded by ConnectionTable::m_lock
    Clock::time_point deadline;   // guarded by ConnectionTable::m_lock
    unsigned requests = 0;        // touched by the connection's own worker only
    // Written by Port::RequestLine before unescaping, so Access sees the target exactly as the
    // client sent it.
    std::string uri;              // the raw request target, set before each request
};

// Open connections of one daemon; closes those whose next request headers are late.
class ConnectionTable {
public:
    // Owns the watchdog thread that enforces the header deadline on every open connection.
    explicit ConnectionTable(unsigned headerTimeout) : m_headerTimeout(std::chrono::seconds(headerTimeout)) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;
    ~ConnectionTable() { Stop(); }

    // The thread starts separately from the constructor; Stop checks joinable, so it can run
    // without Start and twice, as in Port::Stop and then this destructor.
    void Start() { m_thread = std::thread([this] { Run(); }); }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Counts the connections now open, the current one included; Access compares it with
    // --max-connections.
    size_t Open() const { return m_open.load(); }

    // Called by libmicrohttpd for each connection start and close; it is the only place a
    // ConnectionState is created or deleted.
    static void Notify(void* cls, MHD_Connection* connection, void** socketContext,
                       MHD_ConnectionNotificationCode code)
    {
        auto* self = static_cast<ConnectionTable*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* state = new ConnectionState;
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            // A connection whose descriptor cannot be read keeps fd -1, and the watchdog never
            // touches it.
            state->fd = info ? info->connect_fd : -1;
            std::lock_guard<std::mutex> lock(self->m_lock);
            // The first request's headers are due within --header-timeout of the connection's
            // start.
            state->deadline = Clock::now() + self->m_headerTimeout;
            self->m_states.insert(state);
            *socketContext = state;
            ++self->m_open;
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socketContext) {
            // Called before the socket is closed: after this the watchdog no longer uses fd.
            auto* state = static_cast<ConnectionState*>(*socketContext);
            {
                std::lock_guard<std::mutex> lock(self->m_lock);
                self->m_states.erase(state);
                --self->m_open;
            }
            delete state;
            *socketContext = nullptr;
        }
    }

    // Returns the state stored by Notify, or null when the daemon cannot give it.
    static ConnectionState* Of(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    }

    // Called from Access on a request's first call, which ends the header deadline for it.
    void HeadersArrived(ConnectionState* state)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        state->awaitingHeaders = false;
    }

    // Called from Port::Completed: a kept-alive connection gets a fresh header deadline for its
    // next request.
    void AwaitNextRequest(ConnectionState* state)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        state->awaitingHeaders = true;
        state->deadline = Clock::now() + m_headerTimeout;
    }

private:
    // Every 200 ms, or sooner when Stop signals, each connection still waiting for headers past
    // its deadline is shut down; a deadline can thus be overrun by up to 200 ms.
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_stop) {
            Clock::time_point now = Clock::now();
            for (ConnectionState* state : m_states) {
                if (state->awaitingHeaders && state->deadline <= now && state->fd >= 0) {
                    // The worker sees the end of the stream and closes the connection.
                    ::shutdown(state->fd, SHUT_RDWR);
                    // A far deadline stops the watchdog from shutting the same socket again;
                    // AwaitNextRequest sets a real one.
                    state->deadline = Clock::time_point::max();
                }
            }
            m_wake.wait_for(lock, std::chrono::milliseconds(200));
        }
    }

    const Clock::duration m_headerTimeout;
    std::mutex m_lock;  // guards m_states, the states' deadlines and m_stop
    std::condition_variable m_wake;
    std::set<ConnectionState*> m_states;
    std::atomic<size_t> m_open{0};
    bool m_stop = false;
    std::thread m_thread;
};

// What the test knobs do to the body of one reply.
struct BodyFault {
    std::optional<size_t> dropAt;   // close the connection after this many bytes
    std::optional<size_t> stallAt;  // stop sending after this many bytes
    int pauseMs = 0;                // after each 64 KiB
    bool Any() const { return dropAt || stallAt || pauseMs > 0; }
};

// A file body sent through the content reader so that the knobs can act on it.
struct FaultyBody {
    FileDescriptor file;
    uint64_t start = 0;
    BodyFault fault;
    Resumer* resumer = nullptr;
    MHD_Connection* connection = nullptr;
    // The first pause falls after the first 64 KiB of the body.
    uint64_t nextPause = kChunkSize;
    std::optional<Clock::time_point> stallEnd;

    // Polls the connection's socket without waiting; a closed descriptor info, a hang-up or an
    // error counts as gone.
    bool PeerGone() const
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        pollfd p{info ? info->connect_fd : -1, POLLRDHUP, 0};
        return !info || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
    }

    // pos counts from the start of the body, not the file. Returns bytes read, 0 after a
    // suspension so that libmicrohttpd calls again once resumed, or an error that closes the
    // connection.
    static ssize_t Read(void* cls, uint64_t pos, char* buffer, size_t max)
    {
        auto* self = static_cast<FaultyBody*>(cls);
        const BodyFault& fault = self->fault;
        if (fault.dropAt && pos >= *fault.dropAt)
            return MHD_CONTENT_READER_END_WITH_ERROR;  // closes the connection mid-body
        if (fault.stallAt && pos >= *fault.stallAt) {
            // Nothing more is sent; the reply ends after the stall time or when the client
            // goes, looked at every 20 ms (a suspended connection notices nothing itself).
            const Clock::time_point now = Clock::now();
            // The stall's end is fixed on the first call that reaches the stall point.
            if (!self->stallEnd)
                self->stallEnd = now + kStallTime;
            // Each suspension lasts at most 20 ms, then the next call checks the time and the peer
            // again; a refused suspension means the service is stopping.
            if (now >= *self->stallEnd || self->PeerGone() ||
                !self->resumer->SuspendUntil(self->connection, std::min(*self->stallEnd, now + kStallLook)))
                return MHD_CONTENT_READER_END_WITH_ERROR;
            return 0;
        }
        // A pause is due at each 64 KiB boundary. When the suspension is refused because the
        // service is stopping, the block is sent at once instead.
        if (fault.pauseMs > 0 && pos >= self->nextPause) {
            self->nextPause += kChunkSize;
            if (self->resumer->SuspendUntil(self->connection,
                                            Clock::now() + std::chrono::milliseconds(fault.pauseMs)))
                return 0;
        }
        // A read never crosses the drop point, the stall point or the next pause boundary.
        // Example: pos 60000 with a pause at 65536 reads at most 5536 bytes.
        size_t limit = std::min(max, kChunkSize);
        if (fault.dropAt)
            limit = std::min<uint64_t>(limit, *fault.dropAt - pos);
        if (fault.stallAt)
            limit = std::min<uint64_t>(limit, *fault.stallAt - pos);
        if (fault.pauseMs > 0)
            limit = std::min<uint64_t>(limit, self->nextPause - pos);
        // start is the first byte of the range, so ranged replies read from the right place.
        ssize_t n = ::pread(self->file.Get(), buffer, limit, static_cast<off_t>(self->start + pos));
        if (n <= 0)
            return MHD_CONTENT_READER_END_WITH_ERROR;  // the file shrank or cannot be read
        return n;
    }

    static void Free(void* cls) { delete static_cast<FaultyBody*>(cls); }
};

// One request being answered; lives from its headers to its completion.
// Requests taken and not yet written to the log, over both ports: GET /in-flight on the time
// port tells it, so that a reader of the log can wait for the lines still to come.
std::atomic<int> g_inFlight{0};

// Each Exchange raises g_inFlight for its lifetime. Port::Completed destroys it only after writing
// its log line, so the count covers requests whose line is still to come.
struct Exchange {
    Exchange() { ++g_inFlight; }
    ~Exchange() { --g_inFlight; }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    std::string method;
    std::string target;
    std::string referer;
    std::string userAgent;
    unsigned status = 0;
    uint64_t bytes = 0;
    // Set by Queue; later calls for the same request then queue nothing more.
    bool answered = false;
    bool closeAfter = false;  // the connection's last request
    // Cleared only for GET /in-flight, whose answers are not logged.
    bool logged = true;
};

// A missing header gives an empty text, which callers treat as absent.
std::string Header(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

// Queues a reply and notes it for the log. closeAfter ends a kept-alive connection.
MHD_Result Queue(MHD_Connection* connection, Exchange& exchange, unsigned status, MHD_Response* response,
                 uint64_t bodySize, bool closeAfter)
{
    if (!response)
        return MHD_NO;
    if (closeAfter)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    exchange.status = status;
    exchange.bytes = exchange.method == "HEAD" ? 0 : bodySize;
    exchange.answered = true;
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

// The text is copied into the response, so a temporary text may be passed.
MHD_Response* TextResponse(const std::string& text, const char* type)
{
    MHD_Response* response =
        MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    return response;
}

class DownloadService {
public:
    // The root's real path, with links resolved; when it cannot be resolved it stays empty and
    // RootExists reports false.
    explicit DownloadService(Options options) : m_options(std::move(options))
    {
        std::error_code ec;
        m_realRoot = fs::canonical(m_options.root, ec);
    }

    bool RootExists() const { return !m_realRoot.empty(); }
    void SetResumer(Resumer* resumer) { m_resumer = resumer; }

    // The query is cut off, then the signature is checked before any test knob, so knobs only ever
    // act on correctly signed requests. Decoding and the package-path check come after the
    // redirect loop, which answers with the same target.
    MHD_Result Handle(MHD_Connection* connection, Exchange& exchange, bool closeAfter)
    {
        std::string target = exchange.target.substr(0, exchange.target.find('?'));
        std::string timestamp, digest, path;
        if (!SplitSigned(target, timestamp, digest, path) || !SignatureMatches(timestamp, digest, path))
            return Text(connection, exchange, 403, "forbidden: bad or stale signature\n", closeAfter);
        if (ConsumeFailOnce(path))
            return Text(connection, exchange, 500, "failing once as asked\n", closeAfter);
        if (FailsByShare())
            return Text(connection, exchange, 503, "failing a share of requests as asked\n", closeAfter);
        if (Matches(m_options.redirectLoop, path))  // a new connection each time: no keep-alive limit ends it
            return Redirect(connection, exchange, exchange.target, true);
        // path starts with "/", which is skipped before percent-decoding.
        std::optional<std::string> relative = tools::PercentDecode(std::string_view(path).substr(1));
        if (!relative || !tools::IsSafeRelativePath(*relative) || !IsPackagePath(*relative))
            return Text(connection, exchange, 404, "not found\n", closeAfter);
        if (Matches(m_options.redirectScheme, path))
            return Redirect(connection, exchange, "file://" + (m_realRoot / *relative).string(), closeAfter);
        return ServeFile(connection, exchange, *relative, TakeBodyFault(path, *relative), closeAfter);
    }

private:
    static MHD_Result Text(MHD_Connection* connection, Exchange& exchange, unsigned status, const std::string& text,
                           bool closeAfter)
    {
        return Queue(connection, exchange, status, TextResponse(text, "text/plain"), text.size(), closeAfter);
    }

    static MHD_Result Redirect(MHD_Connection* connection, Exchange& exchange, const std::string& location,
                               bool closeAfter)
    {
        MHD_Response* response = TextResponse("", "text/plain");
        if (response)
            MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, location.c_str());
        return Queue(connection, exchange, 302, response, 0, closeAfter);
    }

    static bool Matches(const std::vector<std::string>& suffixes, const std::string& path)
    {
        return std::any_of(suffixes.begin(), suffixes.end(),
                           [&](const std::string& suffix) { return EndsWith(path, suffix); });
    }

    // A share of 30 fails when the next value modulo 100 is below 30, so about 30 in 100 requests;
    // the same --seed gives the same sequence.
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

    // CRYPTO_memcmp compares in time independent of where the digests differ.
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
        // The second digest is computed only when unescaping changed the path.
        return raw != path && matches(raw);
    }

    // Only the first matching entry is removed, so a suffix given twice fails two requests.
    bool ConsumeFailOnce(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_failLock);
        auto it = std::find_if(m_options.failOnce.begin(), m_options.failOnce.end(),
                               [&](const std::string& suffix) { return EndsWith(path, suffix); });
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

    // The canonical path resolves links, and the mismatch test requires it to begin with every
    // component of the root, so a link pointing out of the root gives 404.
    MHD_Result ServeFile(MHD_Connection* connection, Exchange& exchange, const std::string& relative, BodyFault fault,
                         bool closeAfter)
    {
        std::error_code ec;
        fs::path real = fs::canonical(m_realRoot / relative, ec);
        auto [rootEnd, realIt] = std::mismatch(m_realRoot.begin(), m_realRoot.end(), real.begin(), real.end());
        if (ec || rootEnd != m_realRoot.end())
            return Text(connection, exchange, 404, "not found\n", closeAfter);
        // Never wait on a FIFO or device in open(); serve only what is a regular file once open.
        FileDescriptor file(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat st{};
        if (!file.Valid() || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
            return Text(connection, exchange, 404, "not found\n", closeAfter);
        ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const char* type = "application/octet-stream";
        if (relative.ends_with(".json"))
            type = "application/json";
        else if (relative.starts_with("version/"))
            type = "text/plain";

        tools::ByteRange range;
        std::string rangeHeader = Header(connection, MHD_HTTP_HEADER_RANGE);
        // With an If-Range header the whole file is sent, as the validator is not compared.
        if (!rangeHeader.empty() && Header(connection, MHD_HTTP_HEADER_IF_RANGE).empty())
            range = tools::ParseRange(rangeHeader, size);
        if (range.kind == tools::ByteRange::kUnsatisfiable) {
            MHD_Response* response = TextResponse("", "text/plain");
            std::string contentRange = "bytes */" + std::to_string(size);
            if (response)
                MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, contentRange.c_str());
            return Queue(connection, exchange, 416, response, 0, closeAfter);
        }
        // Example: "bytes=100-199" of a 1000-byte file gives first 100, length 100, status 206 and
        // "bytes 100-199/1000".
        uint64_t first = 0, length = size;
        unsigned status = 200;
        if (range.kind == tools::ByteRange::kPart) {
            first = range.first;
            length = range.last - range.first + 1;
            status = 206;
        }

        MHD_Response* response = nullptr;
        if (fault.Any()) {
            // The stall point is half the body sent: a 206 of 100 bytes stalls after 50.
            if (fault.stallAt)
                fault.stallAt = static_cast<size_t>(length / 2);
            auto* body = new FaultyBody;
            body->file = std::move(file);
            body->start = first;
            body->fault = fault;
            body->resumer = m_resumer;
            body->connection = connection;
            // libmicrohttpd calls FaultyBody::Free when the response is destroyed; when creation
            // fails, Free is never called, so the body is deleted here.
            response = MHD_create_response_from_callback(length, kChunkSize, &FaultyBody::Read, body, &FaultyBody::Free);
            if (!response)
                delete body;
        } else {
            // Sent with sendfile; the response owns (and closes) its own descriptor.
            int own = ::fcntl(file.Get(), F_DUPFD_CLOEXEC, 0);
            response = own < 0 ? nullptr : MHD_create_response_from_fd_at_offset64(length, own, first);
            if (!response && own >= 0)
                ::close(own);
        }
        // Without a response, MHD_NO makes libmicrohttpd close the connection.
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
        if (status == 206) {
            std::string contentRange = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                       std::to_string(size);
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, contentRange.c_str());
        }
        return Queue(connection, exchange, status, response, length, closeAfter);
    }

    Options m_options;  // failOnce, dropAtByte, stall guarded by m_failLock; the rest read-only
    fs::path m_realRoot;
    Resumer* m_resumer = nullptr;
    std::mutex m_failLock;  // also guards m_random
    // Declared after m_options, so the seed is read from an already built copy.
    std::minstd_rand m_random{m_options.seed};
};

// One listening port: the limits every connection gets, the log, and what answers requests.
class Port {
public:
    using Answer = MHD_Result (*)(void* cls, MHD_Connection* connection, Exchange& exchange, bool closeAfter);

    // Only a reference to options is kept, so they must outlive the Port, as main's do.
    Port(const Options& options, RequestLog* log, Answer answer, void* answerCls)
        : m_options(options), m_log(log), m_answer(answer), m_answerCls(answerCls), m_table(options.headerTimeout)
    {
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    ~Port() { Stop(); }

    // Listens on host:port (0 = any free port); the port taken, or an error text.
    std::string Listen(const std::string& host, int port, int& taken)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
            return "not an IPv4 address: " + host;
        m_socket = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int one = 1;
        if (!m_socket.Valid() || ::setsockopt(m_socket.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(m_socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_socket.Get(), 1024) != 0)
            return "cannot listen on " + host + " port " + std::to_string(port) + ": " + std::strerror(errno);
        socklen_t length = sizeof address;
        ::getsockname(m_socket.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        taken = ntohs(address.sin_port);
        return {};
    }

    // Starts the header watchdog, then hands the bound socket to the daemon with all the
    // connection limits and callbacks.
    std::string Start(unsigned threads, Resumer* resumer)
    {
        m_resumer = resumer;
        m_table.Start();
        // Connections past the served number still get their 503 answer; beyond this slack
        // they are closed at once.
        const unsigned hardLimit = m_options.maxConnections + 64;
        // The epoll thread plus a pool of worker threads; suspend and resume must be allowed for
        // Resumer to work.
        m_daemon = MHD_start_daemon(
            MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Port::Access, this,
            MHD_OPTION_LISTEN_SOCKET, m_socket.Get(), MHD_OPTION_THREAD_POOL_SIZE, threads,
            MHD_OPTION_CONNECTION_LIMIT, hardLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, m_options.perClient,
            MHD_OPTION_CONNECTION_TIMEOUT, m_options.idleTimeout, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
            kConnectionMemory, MHD_OPTION_NOTIFY_CONNECTION, &ConnectionTable::Notify, &m_table,
            MHD_OPTION_URI_LOG_CALLBACK, &Port::RequestLine, this, MHD_OPTION_UNESCAPE_CALLBACK, &Port::KeepEscapes,
            this, MHD_OPTION_NOTIFY_COMPLETED, &Port::Completed, this, MHD_OPTION_END);
        if (!m_daemon)
            return "cannot start serving";
        return {};
    }

    // The daemon is stopped before the watchdog, so every connection is closed, and its state
    // removed by Notify, before the watchdog thread ends.
    void Stop()
    {
        if (m_daemon) {
            MHD_stop_daemon(m_daemon);
            m_daemon = nullptr;
        }
        m_table.Stop();
    }

    // Stops taking new connections (the listening socket stays ours).
    void Quiesce()
    {
        if (m_daemon)
            MHD_quiesce_daemon(m_daemon);
    }

private:
    // Its return value becomes the request's initial context; returning null is what lets Access
    // tell a request's first call from later ones.
    static void* RequestLine(void* cls, const char* uri, MHD_Connection* connection)
    {
        (void)cls;
        if (ConnectionState* state = ConnectionTable::Of(connection))
            state->uri = uri;
        return nullptr;
    }

    // Addresses are judged as sent: %20 and friends stay as they are.
    static size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

    // Called several times per request: first with a null context, then for any upload data, and
    // finally with an upload size of 0, which is when the answer is given.
    static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char*, size_t* uploadSize, void** context)
    {
        auto* self = static_cast<Port*>(cls);
        if (auto* exchange = static_cast<Exchange*>(*context)) {
            // A body is never kept; the reply goes out once the request is complete, since a
            // reply queued earlier ends the connection.
            if (exchange->answered || *uploadSize != 0) {
                *uploadSize = 0;
                return MHD_YES;
            }
            // Open includes this connection: with a limit of 1024, the 1025th open connection gets
            // 503 and is closed.
            if (self->m_table.Open() > self->m_options.maxConnections) {
                MHD_Response* response = TextResponse("busy, try again later\n", "text/plain");
                if (response)
                    MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                                            std::to_string(kRetryAfterSeconds).c_str());
                // 22 is the byte length of the text above; 18 and 38 below are those of their
                // texts.
                return Queue(connection, *exchange, 503, response, 22, true);
            }
            return self->m_answer(self->m_answerCls, connection, *exchange, exchange->closeAfter);
        }
        // First call: the Exchange lives until Completed deletes it.
        auto* exchange = new Exchange;
        *context = exchange;
        ConnectionState* state = ConnectionTable::Of(connection);
        exchange->method = method;
        // The raw target from RequestLine is preferred, so %XX escapes stay as sent.
        exchange->target = state && !state->uri.empty() ? state->uri : url;
        exchange->referer = Header(connection, MHD_HTTP_HEADER_REFERER);
        exchange->userAgent = Header(connection, MHD_HTTP_HEADER_USER_AGENT);
        if (state) {
            self->m_table.HeadersArrived(state);
            // Example: with --max-requests 1000 the 1000th request on a connection carries
            // "Connection: close".
            exchange->closeAfter = ++state->requests >= self->m_options.maxRequests;
        }
        if (exchange->method != "GET" && exchange->method != "HEAD") {
            // Before any body is read; the connection ends with the answer.
            MHD_Response* response = TextResponse("only GET and HEAD\n", "text/plain");
            if (response)
                MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
            return Queue(connection, *exchange, 405, response, 18, true);
        }
        const std::string length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // Any Content-Length other than "0", or any Transfer-Encoding, is refused before a body is
        // read.
        if ((!length.empty() && length != "0") ||
            !Header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty()) {
            MHD_Response* response = TextResponse("a GET or HEAD request carries no body\n", "text/plain");
            return Queue(connection, *exchange, 400, response, 38, true);
        }
        // Nothing is queued yet; the final call of this request gives the answer.
        return MHD_YES;
    }

    // Deletes the Exchange, re-arms the header deadline for a kept-alive connection, and writes
    // the log line before the Exchange's destructor lowers g_inFlight.
    static void Completed(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode)
    {
        auto* self = static_cast<Port*>(cls);
        std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*context));
        *context = nullptr;
        if (ConnectionState* state = ConnectionTable::Of(connection))
            self->m_table.AwaitNextRequest(state);
        if (!exchange || !exchange->logged || !self->m_log)
            return;
        std::string line = "{\"time\":" + std::to_string(static_cast<long long>(std::time(nullptr))) +
                           ",\"method\":" + tools::JsonLogText(exchange->method) +
                           ",\"path\":" + tools::JsonLogText(exchange->target) +
                           ",\"referer\":" + tools::JsonLogText(exchange->referer) +
                           ",\"user_agent\":" + tools::JsonLogText(exchange->userAgent) +
                           ",\"status\":" + std::to_string(exchange->status) +
                           ",\"bytes\":" + std::to_string(exchange->bytes) + "}\n";
        self->m_log->Write(line);
    }

    const Options& m_options;
    RequestLog* m_log;
    Answer m_answer;
    void* m_answerCls;
    ConnectionTable m_table;
    Resumer* m_resumer = nullptr;
    FileDescriptor m_socket;
    MHD_Daemon* m_daemon = nullptr;
};

// Adapts DownloadService::Handle to the Port::Answer signature.
MHD_Result AnswerDownload(void* cls, MHD_Connection* connection, Exchange& exchange, bool closeAfter)
{
    return static_cast<DownloadService*>(cls)->Handle(connection, exchange, closeAfter);
}

// The /in-flight test is an exact match, so a query string sends that request to the not-found
// branch.
MHD_Result AnswerTime(void*, MHD_Connection* connection, Exchange& exchange, bool closeAfter)
{
    if (exchange.target == "/in-flight") {
        exchange.logged = false;
        // Its own Exchange is counted too, hence the minus one.
        std::string text = std::to_string(g_inFlight - 1) + "\n";  // not counting this one
        return Queue(connection, exchange, 200, TextResponse(text, "text/plain"), text.size(), closeAfter);
    }
    if (exchange.target.substr(0, exchange.target.find('?')) != "/") {
        std::string text = "not found\n";
        return Queue(connection, exchange, 404, TextResponse(text, "text/plain"), text.size(), closeAfter);
    }
    std::string text = "{\"time\": " + std::to_string(static_cast<long long>(std::time(nullptr))) + "}\n";
    return Queue(connection, exchange, 200, TextResponse(text, "application/json"), text.size(), closeAfter);
}

// out changes only when the text parses within low..high; otherwise it keeps its default.
bool ParseUnsigned(const char* text, long low, long high, unsigned& out)
{
    std::optional<long> value = tools::ParseNumber(text, low, high);
    if (value)
        out = static_cast<unsigned>(*value);
    return value.has_value();
}

bool ParseInt(const char* text, long low, long high, int& out)
{
    std::optional<long> value = tools::ParseNumber(text, low, high);
    if (value)
        out = static_cast<int>(*value);
    return value.has_value();
}

// The first line of a key file, without its line end.
std::optional<std::string> ReadKeyFile(const std::string& path)
{
    std::optional<std::string> text = tools::ReadFile(path);
    if (!text)
        return std::nullopt;
    std::string key = text->substr(0, text->find('\n'));
    if (!key.empty() && key.back() == '\r')
        key.pop_back();
    return key;
}

// A descriptor per connection: take what the hard limit allows.
void RaiseFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// Parses arguments, loads the key, opens the log, binds both ports, serves until SIGINT or
// SIGTERM, then shuts down in a set order.
int main(int argc, char** argv)
{
    if (tools::AnswerVersion(argc, argv, "quillane-service"))
        return 0;
    Options options;
    std::string keyFile;
    // Every option takes a value: the arguments go in pairs.
    for (int i = 1; i < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Only the option's name is ever repeated back: a value may be a secret.
        std::string name = arg.substr(0, arg.find('='));
        if (name == "--key") {
            std::fprintf(stderr,
                         "quillane-service: --key is not accepted (it would show in process lists); give the key "
                         "in QUILLANE_SIGNING_KEY or with --key-file FILE\n");
            return 2;
        }
        // The "--name=value" form is refused, since name then differs from arg; an option with no
        // value after it is refused too.
        bool ok = i + 1 < argc && name == arg;
        if (ok) {
            const char* value = argv[i + 1];
            if (arg == "--root")
                options.root = value;
            else if (arg == "--key-file")
                keyFile = value;
            else if (arg == "--host")
                options.host = value;
            else if (arg == "--port")
                ok = ParseInt(value, 0, 65535, options.port);
            else if (arg == "--time-port")
                ok = ParseInt(value, 0, 65535, options.timePort);
            else if (arg == "--log")
                options.logPath = value;
            else if (arg == "--log-max-bytes") {
                // Accepts up to 2^40 bytes; 0 turns rotation off.
                std::optional<long> bytes = tools::ParseNumber(value, 0, 1L << 40);
                ok = bytes.has_value();
                options.logMaxBytes = bytes.value_or(0);
            } else if (arg == "--threads")
                ok = ParseUnsigned(value, 1, 64, options.threads);
            else if (arg == "--max-connections")
                ok = ParseUnsigned(value, 1, 100000, options.maxConnections);
            else if (arg == "--per-client")
                ok = ParseUnsigned(value, 1, 100000, options.perClient);
            else if (arg == "--header-timeout")
                ok = ParseUnsigned(value, 1, 3600, options.headerTimeout);
            else if (arg == "--idle-timeout")
                ok = ParseUnsigned(value, 1, 3600, options.idleTimeout);
            else if (arg == "--max-requests")
                ok = ParseUnsigned(value, 1, 1000000, options.maxRequests);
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
                // The value is "N:SUFFIX" with a non-empty suffix, for example "1000:/12/3/a.bin".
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
            std::fprintf(stderr, "quillane-service: bad argument or value: %s\n%s", name.c_str(), kUsage);
            return 2;
        }
    }
    // A key file, when given, wins over the environment.
    if (!keyFile.empty()) {
        std::optional<std::string> key = ReadKeyFile(keyFile);
        if (!key) {
            std::fprintf(stderr, "quillane-service: cannot read the key file %s\n", keyFile.c_str());
            return 2;
        }
        options.key = *key;
    } else if (const char* env = std::getenv("QUILLANE_SIGNING_KEY")) {
        options.key = env;
    }
    if (options.root.empty() || options.key.empty()) {
        std::fprintf(stderr,
                     "quillane-service: --root and a signing key (QUILLANE_SIGNING_KEY or --key-file) are needed\n");
        return 2;
    }
    if (!tools::IsSigningKey(options.key)) {
        std::fprintf(stderr, "quillane-service: the signing key must be exactly 22 letters and digits\n");
        return 2;
    }

    std::unique_ptr<RequestLog> log;
    if (!options.logPath.empty()) {
        log = std::make_unique<RequestLog>(options.logPath, options.logMaxBytes);
        if (std::string error = log->Open(); !error.empty()) {
            std::fprintf(stderr, "quillane-service: %s\n", error.c_str());
            return 1;
        }
    }

    RaiseFileLimit();
    // With TZ unset every mktime frees and copies the zone name again (under a lock of the C
    // library that thread checkers do not see); naming the default zone makes it read once.
    setenv("TZ", ":/etc/localtime", 0);
    tzset();
    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any thread starts, so only the sigwait below receives these signals.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    DownloadService service(options);
    if (!service.RootExists()) {
        std::fprintf(stderr, "quillane-service: the root folder does not exist\n");
        return 1;
    }
    // Declared before both Ports, so it is destroyed after them and no daemon can still call into
    // it.
    Resumer resumer;
    service.SetResumer(&resumer);
    Port files(options, log.get(), &AnswerDownload, &service);
    Port time(options, log.get(), &AnswerTime, nullptr);
    int filesPort = 0, timePortTaken = 0;
    std::string error = files.Listen(options.host, options.port, filesPort);
    if (error.empty())
        error = time.Listen(options.host, options.timePort, timePortTaken);
    if (error.empty())
        error = files.Start(options.threads, &resumer);
    if (error.empty())
        error = time.Start(1, &resumer);
    if (!error.empty()) {
        std::fprintf(stderr, "quillane-service: %s\n", error.c_str());
        return 1;
    }
    std::printf("quillane-service: listening on %s port %d, time port %d\n", options.host.c_str(), filesPort,
                timePortTaken);
    std::fflush(stdout);

    int signal = 0;
    // Blocks the main thread until SIGINT or SIGTERM arrives.
    sigwait(&stopSignals, &signal);
    // Whatever clients do: no new connections, suspended replies end, every connection closes.
    files.Quiesce();
    time.Quiesce();
    // Resuming every suspended connection lets stalled and paused replies end, so stopping the
    // daemons below does not wait on them.
    resumer.StopAll();
    files.Stop();
    time.Stop();
    std::printf("quillane-service: stopped\n");
    return 0;
}
