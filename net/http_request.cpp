#include "net/http_request.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <type_traits>

#include "net/error_text.h"

static_assert(CURL_ERROR_SIZE == error_text::kMaxLength + 1);
// The progress hook is handed to libcurl as its transfer-info callback.
static_assert(std::is_same_v<TransferProgressFn, curl_xferinfo_callback>);

namespace {

constexpr char kJsonContentType[] = "Content-Type:application/json;charset=UTF-8";
constexpr std::int32_t kJsonTimeoutMs = 5000;

// A text reply kept in memory, up to a limit; a longer one fails the request.
struct TextSink {
    std::string text;
    bool tooLarge = false;
};

size_t AppendToText(char* chunk, size_t size, size_t count, void* user) noexcept
{
    auto* sink = static_cast<TextSink*>(user);
    if (sink == nullptr || chunk == nullptr)
        return 0;  // libcurl reports a write error
    const size_t bytes = size * count;
    if (bytes > HttpRequest::kMaxTextBody - sink->text.size()) {
        sink->tooLarge = true;
        return 0;
    }
    try {
        sink->text.append(chunk, bytes);
    } catch (...) {
        return 0;  // no exception may unwind through libcurl
    }
    return bytes;
}

constexpr long kDownloadBufferSize = 256 * 1024;
constexpr long kMaxRedirects = 50;

size_t WriteToFile(char* chunk, size_t size, size_t count, void* user)
{
    auto* file = static_cast<std::FILE*>(user);
    if (file == nullptr || chunk == nullptr)
        return 0;
    // A short write (disk full) is a write error for libcurl.
    return std::fwrite(chunk, 1, size * count, file);
}

// Sockets are made close-on-exec at once, so no started program inherits a connection.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The caller's progress hook behind a barrier: an exception from it ends the transfer instead of
// unwinding through libcurl.
struct ProgressHook {
    TransferProgressFn progress = nullptr;
    void* context = nullptr;
};

int CallProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                 curl_off_t ulNow) noexcept
{
    const auto* hook = static_cast<const ProgressHook*>(user);
    try {
        return hook->progress(hook->context, dlTotal, dlNow, ulTotal, ulNow);
    } catch (...) {
        return 1;
    }
}

}  // namespace

HttpRequest::HttpRequest(CURLSH* share) : m_handle(curl_easy_init()), m_share(share) {}

HttpRequest::~HttpRequest() = default;

template <class T>
bool HttpRequest::Set(CURLoption option, T value)
{
    m_lastResult = curl_easy_setopt(m_handle.get(), option, value);
    return m_lastResult == CURLE_OK;
}

void HttpRequest::SetErrorText(const std::string& text)
{
    const size_t length = std::min(text.size(), error_text::kMaxLength);
    std::memcpy(m_errorText, text.data(), length);
    m_errorText[length] = '\0';
}

bool HttpRequest::Begin()
{
    m_status = 0;
    m_errorText[0] = '\0';
    if (!m_handle) {
        m_lastResult = CURLE_FAILED_INIT;
        return false;
    }
    curl_easy_reset(m_handle.get());
    m_lastResult = CURLE_OK;
    return true;
}

bool HttpRequest::Prepare(const std::string& url)
{
    m_url = url;
    std::replace(m_url.begin(), m_url.end(), '\\', '/');
    m_errorText[0] = '\0';
    if (!Set(CURLOPT_URL, m_url.c_str()) || !Set(CURLOPT_ERRORBUFFER, m_errorText))
        return false;
    // A redirect loop would keep an attempt busy until its signature expires; libcurl's own
    // later default stops at 30 hops, this allows more.
    if (!Set(CURLOPT_FOLLOWLOCATION, 1L) || !Set(CURLOPT_MAXREDIRS, kMaxRedirects) ||
        !Set(CURLOPT_PROTOCOLS_STR, "http,https") ||
        !Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"))
        return false;
    if (!Set(CURLOPT_NOSIGNAL, 1L) || !Set(CURLOPT_OPENSOCKETFUNCTION, OpenSocket))
        return false;
    if (!Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_connectTimeoutMs)) ||
        !Set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(m_lowSpeedLimit)) ||
        !Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_lowSpeedTime)) ||
        !Set(CURLOPT_TIMEOUT_MS, static_cast<long>(m_totalTimeoutMs)))
        return false;
    if (!m_headerLines.empty()) {
        m_headerList.reset();
        curl_slist* list = nullptr;
        for (const std::string& line : m_headerLines) {
            curl_slist* grown = curl_slist_append(list, line.c_str());
            if (grown == nullptr) {
                curl_slist_free_all(list);
                m_lastResult = CURLE_OUT_OF_MEMORY;
                return false;
            }
            list = grown;
        }
        m_headerList.reset(list);
        if (!Set(CURLOPT_HTTPHEADER, m_headerList.get()))
            return false;
    }
    // TLS: peer and host verification stay at libcurl's defaults (on), with the system CA store.
    if (m_share != nullptr && !Set(CURLOPT_SHARE, m_share))
        return false;
    return true;
}

bool HttpRequest::Perform()
{
    m_lastResult = curl_easy_perform(m_handle.get());
    if (m_lastResult != CURLE_OK)
        return false;
    m_lastResult = curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &m_status);
    if (m_lastResult != CURLE_OK)
        return false;
    // The buffer may hold a note from an earlier attempt on a dead kept connection that libcurl
    // replayed; the answer that arrived is what the text describes.
    if (m_status == 200) {
        m_errorText[0] = '\0';
        return true;
    }
    SetErrorText(error_text::Status(m_status));
    return false;
}

bool HttpRequest::FetchText(const std::string& url, std::string& body)
{
    body.clear();
    TextSink received;
    if (!Begin() || !Prepare(url) || !Set(CURLOPT_WRITEFUNCTION, AppendToText) ||
        !Set(CURLOPT_WRITEDATA, &received))
        return false;
    if (!PerformText(received.tooLarge))
        return false;
    body = std::move(received.text);
    return true;
}

bool HttpRequest::PostJson(const std::string& url, const std::string& json, std::string& body)
{
    m_headerLines = {kJsonContentType};
    m_connectTimeoutMs = kJsonTimeoutMs;
    m_totalTimeoutMs = kJsonTimeoutMs;
    body.clear();
    TextSink received;
    if (!Begin() || !Prepare(url) || !Set(CURLOPT_POST, 1L))
        return false;
    // Always give the fields: with POST alone libcurl would read the body from standard input.
    if (!Set(CURLOPT_POSTFIELDS, json.c_str()) ||
        !Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size())))
        return false;
    if (!Set(CURLOPT_WRITEFUNCTION, AppendToText) || !Set(CURLOPT_WRITEDATA, &received))
        return false;
    if (!PerformText(received.tooLarge))
        return false;
    body = std::move(received.text);
    return true;
}

bool HttpRequest::PerformText(const bool& tooLarge)
{
    if (Perform())
        return true;
    if (tooLarge) {
        m_lastResult = CURLE_OK;  // the text below, not libcurl's write error
        SetErrorText(error_text::BodyTooLarge(kMaxTextBody));
    }
    return false;
}

bool HttpRequest::DownloadToFile(const std::string& url, const std::string& path,
                                 TransferProgressFn progress, void* context)
{
    if (!Begin())
        return false;
    std::FILE* file = std::fopen(path.c_str(), "wbe");  // e: close-on-exec
    if (file == nullptr) {
        SetErrorText(error_text::System(errno));
        return false;
    }
    bool ok = DownloadToStream(url, file, progress, context);
    // Data still buffered is lost if the close fails; the download has failed then.
    if (std::fclose(file) != 0 && ok) {
        SetErrorText(error_text::System(errno));
        ok = false;
    }
    if (!ok)
        std::remove(path.c_str());
    return ok;
}

bool HttpRequest::DownloadToStream(const std::string& url, std::FILE* file,
                                   TransferProgressFn progress, void* context)
{
    if (!Begin())
        return false;
    ProgressHook hook;
    // Large receive buffer: fewer reads, writes and progress calls per byte of a big file.
    bool ok = Prepare(url) && Set(CURLOPT_WRITEFUNCTION, WriteToFile) &&
              Set(CURLOPT_WRITEDATA, file) && Set(CURLOPT_BUFFERSIZE, kDownloadBufferSize);
    if (ok) {
        if (progress != nullptr && context != nullptr) {
            hook = ProgressHook{progress, context};
            ok = Set(CURLOPT_NOPROGRESS, 0L) && Set(CURLOPT_XFERINFOFUNCTION, CallProgress) &&
                 Set(CURLOPT_XFERINFODATA, &hook);
        } else {
            ok = Set(CURLOPT_NOPROGRESS, 1L);
        }
    }
    if (ok)
        ok = Perform();
    if (ok && std::fflush(file) != 0) {
        SetErrorText(error_text::System(errno));
        ok = false;
    }
    return ok;
}

std::string HttpRequest::ErrorText() const
{
    if (m_lastResult != CURLE_OK)
        return error_text::CurlResult(m_lastResult);
    return m_errorText;
}
