/*
 * Runs the process's HTTP traffic. Blocking calls build an HttpRequest on the caller's thread.
 * Each asynchronous slot copies its arguments into a job that Enqueue places on one of three
 * ThreadPools under m_poolLock; the job builds its own request on a worker and calls the
 * completion callback there. Every request takes the current thread's libcurl share from Share().
 * The destructor stops the pools before dropping the shares and the libcurl global state.
 */
#include "net/network_service.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include <curl/curl.h>

#include "net/connection_shares.h"
#include "net/http_request.h"
#include "net/thread_pool.h"

namespace {

constexpr std::int32_t kHeaderRequestTimeoutMs = 3000;

std::atomic<int> g_globalInits{0};

constexpr std::int32_t kLowSpeedLimit = 1;     // bytes per second
constexpr std::int32_t kLowSpeedSeconds = 60;
// Atomic because a test may change it while DownloadFile reads it on another thread; each download
// reads it once, when it starts.
std::atomic<std::int32_t> g_downloadLowSpeedSeconds{kLowSpeedSeconds};

// A pool that cannot be allocated or started is simply absent.
std::unique_ptr<ThreadPool> MakePool() noexcept
{
    // new (std::nothrow) covers only the allocation; an exception from the constructor, such as a
    // thread that cannot start, is caught here.
    try {
        return std::unique_ptr<ThreadPool>(new (std::nothrow) ThreadPool);
    } catch (...) {
        return nullptr;
    }
}

// A job's argument as the job keeps it: C strings are copied, since the caller's buffers may be
// gone when the job runs.
template <class T>
decltype(auto) Kept(T&& value)
{
    // A null pointer becomes an empty string, so the job is still queued; every other argument,
    // such as a callback or user pointer, passes through unchanged.
    if constexpr (std::is_same_v<std::decay_t<T>, const char*>)
        return value != nullptr ? std::string(value) : std::string();
    else
        return std::forward<T>(value);
}

// Queues f(args...) on pool under the pool lock (queueing only; the job runs later on the pool's
// threads). False when the pool is gone (never started, or the service is stopping) or the job
// cannot be queued.
template <class F, class... Args>
bool Enqueue(std::mutex& lock, const std::unique_ptr<ThreadPool>& pool, F&& f, Args&&... args) noexcept
{
    try {
        // The lock keeps StopWorkers from taking the pool away between the check and the call; a
        // pool that is already stopping throws, and the catch turns that into false.
        std::lock_guard<std::mutex> guard(lock);
        if (!pool)
            return false;
        pool->enqueue(std::forward<F>(f), Kept(std::forward<Args>(args))...);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

CTalvikNetworkService::CTalvikNetworkService()
{
    curl_global_init(CURL_GLOBAL_ALL);
    ++g_globalInits;
    m_shares.reset(new (std::nothrow) ConnectionShares);
    m_jobPool = MakePool();
    m_textPool = MakePool();
    m_filePool = MakePool();
}

CTalvikNetworkService::~CTalvikNetworkService()
{
    // Runs first because running jobs use the shares and libcurl; after an earlier StopWorkers it
    // finds empty pointers and does nothing.
    StopWorkers();
    m_shares.reset();  // after the workers: no request of theirs is left running
    curl_global_cleanup();
}

int CTalvikNetworkService::GlobalInitCount()
{
    return g_globalInits.load();
}

void CTalvikNetworkService::SetDownloadLowSpeedTime(int seconds)
{
    g_downloadLowSpeedSeconds = seconds > 0 ? seconds : kLowSpeedSeconds;
}

void* CTalvikNetworkService::Share()
{
    // Null when the shares could not be allocated; requests then run without a share.
    return m_shares ? m_shares->ForCurrentThread() : nullptr;
}

void CTalvikNetworkService::StopWorkers()
{
    // The pools are moved into locals so they are destroyed outside m_poolLock. Destruction joins
    // workers whose running jobs may call Enqueue, which takes that lock, so holding it across the
    // join would leave both waiting. Once the pointers are empty, Enqueue returns false.
    std::unique_ptr<ThreadPool> job;
    std::unique_ptr<ThreadPool> text;
    std::unique_ptr<ThreadPool> file;
    {
        std::lock_guard<std::mutex> lock(m_poolLock);
        job = std::move(m_jobPool);
        text = std::move(m_textPool);
        file = std::move(m_filePool);
    }
    // Each waits for its running jobs, which may still call into the service.
    job.reset();
    text.reset();
    file.reset();
}

bool CTalvikNetworkService::RunTask(std::function<void()> job)
{
    return job && Enqueue(m_poolLock, m_jobPool, std::move(job));
}

std::string CTalvikNetworkService::Get(const std::string& url)
{
    try {
        // Status and error text are dropped; only the body of a status 200 reply comes back, and
        // an exception also gives an empty body.
        HttpRequest request(Share());
        std::string body;
        request.FetchText(url, body);
        return body;
    } catch (...) {
        return {};
    }
}

std::string CTalvikNetworkService::GetWithHeaders(const std::string& url,
                                                  const std::vector<std::string>& headers,
                                                  std::string& error)
{
    try {
        HttpRequest request(Share());
        request.SetHeaders(headers);
        request.SetConnectTimeoutMs(kHeaderRequestTimeoutMs);
        request.SetTotalTimeoutMs(kHeaderRequestTimeoutMs);
        std::string body;
        const bool ok = request.FetchText(url, body);
        error = ok ? std::string() : request.ErrorText();
        return body;
    } catch (...) {
        // error is cleared here too, so an exception leaves an empty body with an empty error.
        error.clear();
        return {};
    }
}

bool CTalvikNetworkService::DownloadFile(const std::string& url, const std::string& path,
                                         const std::vector<std::string>& headers,
                                         std::string& error, TransferProgressFn progress,
                                         void* context)
{
    try {
        HttpRequest request(Share());
        request.SetHeaders(headers);
        // No total time-out is set, so a large file may take as long as it needs while it stays
        // above 1 byte per second.
        request.SetLowSpeed(kLowSpeedLimit, g_downloadLowSpeedSeconds.load());
        const bool ok = request.DownloadToFile(url, path, progress, context);
        error = ok ? std::string() : request.ErrorText();
        return ok;
    } catch (...) {
        error.clear();
        return false;
    }
}

bool CTalvikNetworkService::DownloadFile(const std::string& url, std::FILE* file,
                                         const std::vector<std::string>& headers,
                                         std::string& error, TransferProgressFn progress,
                                         void* context)
{
    try {
        HttpRequest request(Share());
        request.SetHeaders(headers);
        request.SetLowSpeed(kLowSpeedLimit, g_downloadLowSpeedSeconds.load());
        const bool ok = request.DownloadToStream(url, file, progress, context);
        error = ok ? std::string() : request.ErrorText();
        return ok;
    } catch (...) {
        error.clear();
        return false;
    }
}

HRESULT_T CTalvikNetworkService::DownloadFileAsync(const char* url, const char* path,
                                                   DownloadFileCallback callback, void* user)
{
    // m_filePool also carries GetAsync jobs; Share() runs inside the job, so the worker's own
    // share is used.
    const bool queued = Enqueue(
        m_poolLock, m_filePool,
        [this](const std::string& address, const std::string& file,
               DownloadFileCallback done, void* context) {
            HttpRequest request(Share());
            // No progress hook and no error text: the callback learns only ok.
            const bool ok = request.DownloadToFile(address, file, nullptr, nullptr);
            if (done != nullptr)
                done(ok, address, file, context);
        },
        url, path, callback, user);
    // A null url is queued as an empty address, so kEPointer comes only from an absent pool or a
    // failed enqueue.
    return queued ? 0 : kEPointer;
}

HRESULT_T CTalvikNetworkService::GetAsync(const char* url, GetCallback callback, void* user)
{
    const bool queued = Enqueue(
        m_poolLock, m_filePool,
        [this](const std::string& address, GetCallback done, void* context) {
            HttpRequest request(Share());
            std::string body;
            request.FetchText(address, body);
            // ok is whether the body is non-empty, so a status 200 reply with no body also reports
            // false; length repeats body.size().
            if (done != nullptr)
                done(!body.empty(), address, body, body.size(), context);
        },
        url, callback, user);
    return queued ? 0 : kEPointer;
}

HRESULT_T CTalvikNetworkService::GetTextAsync(const char* url, TextCallback callback,
                                              void* first, void* second)
{
    const bool queued = Enqueue(
        m_poolLock, m_textPool,
        [this](const std::string& address, TextCallback done, void* a, void* b) {
            HttpRequest request(Share());
            std::string body;
            request.FetchText(address, body);
            if (done != nullptr)
                done(body, a, b);
        },
        url, callback, first, second);
    return queued ? 0 : kEPointer;
}

HRESULT_T CTalvikNetworkService::PostJsonAsync(const char* url, const char* body,
                                               TextCallback callback, void* first, void* second)
{
    const bool queued = Enqueue(
        m_poolLock, m_textPool,
        [this](const std::string& address, const std::string& json, TextCallback done,
               void* a, void* b) {
            HttpRequest request(Share());
            std::string reply;
            // PostJson sets its own JSON content type and 5000 ms time-outs; a null body pointer
            // posts an empty JSON body.
            request.PostJson(address, json, reply);
            if (done != nullptr)
                done(reply, a, b);
        },
        url, body, callback, first, second);
    return queued ? 0 : kEPointer;
}
