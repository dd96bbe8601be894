/*
 * Builds the bracketed texts that describe a failed request: libcurl results, HTTP statuses from a
 * fixed reason table, an over-limit reply body and errno values. The fixed-format makers write
 * through snprintf into a buffer of kMaxLength + 1 characters, so the output is cut to 255
 * characters. System assembles a std::string instead and trims it with Cut. Status relies on
 * StatusReason and yields an empty string when the table has no entry.
 */
#include "net/error_text.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include <curl/curl.h>

namespace error_text {
namespace {

struct StatusEntry {
    long status;
    const char* reason;
};

// Searched in this order.
constexpr StatusEntry kStatusTable[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {504, "Gateway Time-out"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {503, "Service Unavailable"},
    {505, "Version Not Supported"},
};
// Keeps the table in step with the count of 40 stated in the header; adding or removing an entry
// fails the build.
static_assert(std::size(kStatusTable) == 40);

std::string Cut(std::string text)
{
    if (text.size() > kMaxLength)
        text.resize(kMaxLength);
    return text;
}

// strerror_r comes in two shapes (XSI returns int, GNU returns the message pointer).
[[maybe_unused]] const char* MessageOf(int result, const char* buffer)
{
    // XSI form: a zero result means buffer holds the message; any other result gives null, so
    // nothing is appended.
    return result == 0 ? buffer : nullptr;
}
// GNU form: the returned pointer may be buffer or a static string and is used as it is; overload
// resolution picks whichever form matches strerror_r's return type.
[[maybe_unused]] const char* MessageOf(const char* message, const char*)
{
    return message;
}

}  // namespace

std::string CurlResult(int code)
{
    char text[kMaxLength + 1];
    std::snprintf(text, sizeof text, "[%d:%s]", code,
                  curl_easy_strerror(static_cast<CURLcode>(code)));
    return text;
}

// Linear scan returning the first match; a status such as 418 is absent and gives null.
const char* StatusReason(long status)
{
    for (const StatusEntry& entry : kStatusTable) {
        if (entry.status == status)
            return entry.reason;
    }
    return nullptr;
}

std::string Status(long status)
{
    const char* reason = StatusReason(status);
    if (reason == nullptr)
        return {};
    char text[kMaxLength + 1];
    std::snprintf(text, sizeof text, "[%ld:%s]", status, reason);
    return text;
}

std::string BodyTooLarge(std::size_t limit)
{
    char text[kMaxLength + 1];
    std::snprintf(text, sizeof text, "[%d:Reply body larger than %zu bytes]", CURLE_WRITE_ERROR,
                  limit);
    return text;
}

std::string System(int code)
{
    std::string text = "[" + std::to_string(code) + ":";
    // glibc makes up "Unknown error N" for codes it has no message for; those get none.
    if (strerrordesc_np(code) != nullptr) {
        char buffer[kMaxLength + 1] = {};
        if (const char* message = MessageOf(strerror_r(code, buffer, sizeof buffer), buffer))
            text += message;
    }
    text += "]";
    // "[N:" plus a message of up to 255 characters and "]" can exceed kMaxLength, so the text is
    // trimmed here.
    return Cut(std::move(text));
}

}  // namespace error_text
