#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "net/network_service.h"

// One request object around one libcurl easy handle. Not copyable; use it on one thread.
// Every operation resets the handle first, so an object may run several requests in turn.
class HttpRequest {
public:
    // Longest text reply (FetchText, PostJson) kept; a longer one fails with its own error text.
    static constexpr std::size_t kMaxTextBody = 16 * 1024 * 1024;

    // share: libcurl share object for connection and name-cache reuse, or null for none. It
    // must outlive this object and must not be used by another thread at the same time.
    explicit HttpRequest(CURLSH* share = nullptr);
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    void SetHeaders(std::vector<std::string> lines) { m_headerLines = std::move(lines); }
    void SetConnectTimeoutMs(std::int32_t ms) { m_connectTimeoutMs = ms; }
    void SetTotalTimeoutMs(std::int32_t ms) { m_totalTimeoutMs = ms; }
    void SetLowSpeed(std::int32_t bytesPerSecond, std::int32_t seconds)
    {
        m_lowSpeedLimit = bytesPerSecond;
        m_lowSpeedTime = seconds;
    }

    // GET; body receives the reply only for status 200. True on status 200.
    bool FetchText(const std::string& url, std::string& body);
    // POST of a JSON body (may be empty); reply as in FetchText. Sets its own header line and
    // time-outs (5000 ms).
    bool PostJson(const std::string& url, const std::string& json, std::string& body);
    // Streams the reply into path (created or replaced); the file is removed on any failure.
    // progress is used only when both it and context are given; non-zero from it aborts.
    bool DownloadToFile(const std::string& url, const std::string& path,
                        TransferProgressFn progress, void* context);
    // Streams the reply into an open file the caller owns (and removes on failure); the
    // stream is flushed before a success returns.
    bool DownloadToStream(const std::string& url, std::FILE* file, TransferProgressFn progress,
                          void* context);

    // Bracketed text of the last failure; empty after a success (or an unlisted status).
    std::string ErrorText() const;
    CURLcode LastResult() const { return m_lastResult; }
    long Status() const { return m_status; }

private:
    struct EasyDeleter {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    struct ListDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    bool Begin();                          // reset, clear last result
    bool Prepare(const std::string& url);  // the common options, in order
    template <class T>
    bool Set(CURLoption option, T value);
    bool Perform();  // perform, then the status rule
    bool PerformText(const bool& tooLarge);  // Perform, naming a reply over kMaxTextBody
    void SetErrorText(const std::string& text);

    std::unique_ptr<CURL, EasyDeleter> m_handle;
    CURLcode m_lastResult = CURLE_OK;
    char m_errorText[CURL_ERROR_SIZE] = {};  // libcurl error buffer and our texts
    std::unique_ptr<curl_slist, ListDeleter> m_headerList;
    std::int32_t m_connectTimeoutMs = 3000;
    std::int32_t m_lowSpeedLimit = 1;  // bytes per second
    std::int32_t m_lowSpeedTime = 60;  // seconds
    std::int32_t m_totalTimeoutMs = 0;  // no limit
    std::vector<std::string> m_headerLines;

    CURLSH* m_share = nullptr;
    std::string m_url;  // the address as sent (forward slashes)
    long m_status = 0;
};
