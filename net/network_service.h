#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/tk_singleton.h"

class ThreadPool;
class ConnectionShares;

using HRESULT_T = std::int32_t;
inline constexpr HRESULT_T kEPointer = static_cast<HRESULT_T>(0x80004003);  // E_POINTER

// Transfer progress hook of a file download: context, bytes expected down (0 while unknown),
// bytes down so far, bytes expected up, bytes up. Non-zero aborts the transfer.
using TransferProgressFn = int (*)(void* context, std::int64_t dlTotal, std::int64_t dlNow,
                                   std::int64_t ulTotal, std::int64_t ulNow);

// Completion callbacks of the asynchronous slots; called once on a pool worker.
using DownloadFileCallback = void (*)(bool ok, const std::string& url, const std::string& path,
                                      void* user);
using GetCallback = void (*)(bool ok, const std::string& url, const std::string& body,
                             std::size_t length, void* user);
using TextCallback = void (*)(const std::string& body, void* first, void* second);

class ITalvikNetworkService {
public:
    virtual void StopWorkers() = 0;  // tears the pools down; blocking operations keep working
    virtual HRESULT_T DownloadFileAsync(const char* url, const char* path,
                                        DownloadFileCallback callback, void* user) = 0;
    virtual HRESULT_T GetAsync(const char* url, GetCallback callback, void* user) = 0;
    virtual HRESULT_T GetTextAsync(const char* url, TextCallback callback, void* first,
                                   void* second) = 0;
    virtual HRESULT_T PostJsonAsync(const char* url, const char* body, TextCallback callback,
                                    void* first, void* second) = 0;

protected:
    ~ITalvikNetworkService() = default;
};

// The process-wide HTTP gateway. Reach it through GetInstance(); GetInstance(true) destroys it.
class CTalvikNetworkService final : public ITalvikNetworkService,
                                    public CTKSingleton<CTalvikNetworkService> {
public:
    CTalvikNetworkService();   // libcurl global set-up, then the three pools of 8 workers
    ~CTalvikNetworkService() override;  // pools destroyed (running jobs waited for), libcurl released

    void StopWorkers() override;
    HRESULT_T DownloadFileAsync(const char* url, const char* path, DownloadFileCallback callback,
                                void* user) override;
    HRESULT_T GetAsync(const char* url, GetCallback callback, void* user) override;
    HRESULT_T GetTextAsync(const char* url, TextCallback callback, void* first,
                           void* second) override;
    HRESULT_T PostJsonAsync(const char* url, const char* body, TextCallback callback, void* first,
                            void* second) override;

    // Blocking operations on the calling thread; a body only for status 200, else empty.
    std::string Get(const std::string& url);
    // Connect and total time-out 3000 ms. error: bracketed text, empty after success.
    std::string GetWithHeaders(const std::string& url, const std::vector<std::string>& headers,
                               std::string& error);
    // Streams the body into path (created/replaced); on failure the file is removed.
    bool DownloadFile(const std::string& url, const std::string& path,
                      const std::vector<std::string>& headers, std::string& error,
                      TransferProgressFn progress, void* context);
    // The same into an open file the caller owns; on failure the caller removes it.
    bool DownloadFile(const std::string& url, std::FILE* file,
                      const std::vector<std::string>& headers, std::string& error,
                      TransferProgressFn progress, void* context);
    // Queues a job on the job pool; false when the job is empty or the pool is absent.
    bool RunTask(std::function<void()> job);

    // libcurl global set-ups made by this process so far (one per service instance).
    static int GlobalInitCount();
    // Seconds below 1 byte per second after which DownloadFile gives up: 60, unless a test
    // shortens it to exercise stalled transfers quickly. 0 or less restores 60.
    static void SetDownloadLowSpeedTime(int seconds);

private:
    void* Share();  // the calling thread's libcurl share (connection cache), or null

    std::unique_ptr<ThreadPool> m_jobPool;
    std::unique_ptr<ThreadPool> m_textPool;  // slots 3 and 4
    std::unique_ptr<ThreadPool> m_filePool;  // slots 1 and 2
    std::mutex m_poolLock;  // guards the three pool pointers; never held while a pool stops
    std::unique_ptr<ConnectionShares> m_shares;
};
