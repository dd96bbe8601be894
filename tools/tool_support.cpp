/*
 * Helpers shared by the tools: CRC and minute-precision timestamp formatting and parsing, percent
 * decoding, relative-path checking, atomic file replacement and whole-file reading, log-safe JSON
 * quoting, Range header parsing, and small validators. The functions keep no shared state and can
 * be called in any order. The anonymous-namespace helpers HexValue, Digits and Trim feed the
 * decoders and parsers.
 */
#include "tools/tool_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "util/file_descriptor.h"
#include "util/package_path.h"

namespace tools {

namespace {

// Gives the value of a hex digit in either case, or -1 for any other character; callers test for
// the -1 to reject or pass through an escape.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Crc32Hex(uint32_t crc)
{
    char text[9];
    // Zero-padded to eight lowercase digits, e.g. 0x1a2b becomes "00001a2b"; nine bytes hold the
    // digits plus the terminator.
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
    return text;
}

std::string FormatTimestamp(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%4d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    return text;
}

std::optional<std::time_t> ParseTimestamp(std::string_view text)
{
    // Accepts only twelve ASCII digits, the form FormatTimestamp writes; the digit check also
    // keeps stoi from throwing.
    if (text.size() != 12)
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    auto field = [&](size_t pos, size_t len) { return std::stoi(std::string(text.substr(pos, len))); };
    std::tm local{};
    local.tm_year = field(0, 4) - 1900;
    local.tm_mon = field(4, 2) - 1;
    local.tm_mday = field(6, 2);
    local.tm_hour = field(8, 2);
    local.tm_min = field(10, 2);
    // -1 leaves mktime to work out daylight saving from the local rules.
    local.tm_isdst = -1;
    // Only range checks are made here; a day such as 31 in a 30-day month passes and is left to
    // mktime, which normalizes it into the next month instead of failing.
    if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 || local.tm_mday > 31 ||
        local.tm_hour > 23 || local.tm_min > 59)
        return std::nullopt;
    std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    return t;
}

std::optional<std::string> PercentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Needs two characters after '%': for "a%4" i is 1 and i+2 is 3, equal to the size, so the
        // text is rejected.
        if (i + 2 >= text.size())
            return std::nullopt;
        int hi = HexValue(text[i + 1]);
        int lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // Any byte can come out here, NUL included, so decoded text still needs checks such as
        // IsSafeRelativePath.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string UnescapeHighBytes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = HexValue(text[i + 1]);
            int lo = HexValue(text[i + 2]);
            // Decodes only escapes worth 0x80 or more (first digit 8 to f), e.g. "%C3%A9" becomes
            // two raw bytes while "%2F" stays as written; malformed escapes are copied unchanged.
            if (hi >= 8 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool IsSafeRelativePath(std::string_view path)
{
    // After this check the loop rejects any empty, "." or ".." segment, so "a//b", "a/" and "../x"
    // all fail.
    if (path.empty() || path.front() == '/')
        return false;
    size_t start = 0;
    while (true) {
        size_t end = path.find('/', start);
        std::string_view segment = path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return path.find('\0') == std::string_view::npos && path.find('\\') == std::string_view::npos;
}

std::string WriteFileAtomic(const std::string& path, std::string_view data)
{
    // The temporary file sits beside the target so that rename replaces it in one step on the same
    // filesystem. Readers see either the old or the new content.
    std::string temp = path + ".tmp-XXXXXX";
    FileDescriptor fd(::mkstemp(temp.data()));
    if (!fd.Valid())
        return "cannot create " + temp + ": " + std::strerror(errno);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd.Get(), p, left);
        // Interrupted writes are retried; a write returning zero counts as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::string error = "cannot write " + temp + ": " + std::strerror(errno);
            ::unlink(temp.c_str());
            return error;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // mkstemp creates 0600; published files are meant to be read by the service user too.
    if (::fchmod(fd.Get(), 0644) != 0 || ::fsync(fd.Get()) != 0 || !fd.Close() ||
        ::rename(temp.c_str(), path.c_str()) != 0) {
        // The calls short-circuit in order, so errno describes the first step that failed: fchmod,
        // fsync, close or rename.
        std::string error = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return error;
    }
    return {};
}

std::optional<std::string> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Gives nullopt when the open fails or the stream reports an error while reading.
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return out.str();
}

namespace {

// Control characters, C1 controls, and bidirectional marks, line and paragraph separators and the
// byte order mark, all of which could alter how a log line displays.
bool IsDisturbing(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
           (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

// Saturating decimal digits; nothing when text is empty or holds anything else.
std::optional<uint64_t> Digits(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Once the value exceeds (UINT64_MAX-9)/10, it is pinned at UINT64_MAX, so overlong
        // numbers compare as huge instead of wrapping.
        value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

std::string JsonLogText(std::string_view text, size_t maxBytes)
{
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        size_t length = Utf8SequenceAt(text, i, cp);
        // maxBytes counts input bytes, and no sequence is split: with maxBytes 4 and a two-byte
        // character at offset 3, 3+2 exceeds 4, so the loop stops and the marker is added.
        if (i + std::max<size_t>(length, 1) > maxBytes)
            break;
        char escape[16];
        // A length of zero is treated as a byte that starts no valid sequence; it is written as an
        // escaped \x with two hex digits.
        if (length == 0) {
            // The doubled backslash is itself JSON-escaped, so a reader decoding the log sees a
            // literal \xff form.
            std::snprintf(escape, sizeof escape, "\\\\x%02x", static_cast<unsigned char>(text[i]));
            out += escape;
            ++i;
            continue;
        }
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (IsDisturbing(cp)) {
            // Every code point IsDisturbing accepts is below 0x10000, so four hex digits suffice.
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
            out += escape;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    if (i < text.size())
        out += "...[truncated]";
    out += '"';
    return out;
}

ByteRange ParseRange(std::string_view header, uint64_t size)
{
    ByteRange whole;
    header = Trim(header);
    // A comma (several ranges) or any malformed header yields the default ByteRange instead of a
    // part.
    if (header.size() < 6 || header.find(',') != std::string_view::npos)
        return whole;
    // "bytes" matches in any case; no space is allowed before '=', but the spec after it is
    // trimmed.
    for (size_t i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != "bytes"[i])
            return whole;
    if (header[5] != '=')
        return whole;
    std::string_view spec = Trim(header.substr(6));
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return whole;
    std::optional<uint64_t> first = Digits(spec.substr(0, dash));
    std::optional<uint64_t> last = Digits(spec.substr(dash + 1));
    ByteRange range;
    range.kind = ByteRange::kPart;
    if (!first) {
        if (dash != 0 || !last)
            return whole;
        // The last N bytes.
        if (*last == 0 || size == 0)
            return {ByteRange::kUnsatisfiable, 0, 0};
        // Suffix form: with size 100, "bytes=-30" gives 70..99, and "bytes=-500" gives 0..99.
        range.first = *last >= size ? 0 : size - *last;
        range.last = size - 1;
        return range;
    }
    // An open end such as "bytes=5-" is allowed; "bytes=5-x" is not.
    if (!last && dash + 1 != spec.size())
        return whole;
    if (last && *last < *first)
        return whole;
    if (*first >= size)
        return {ByteRange::kUnsatisfiable, 0, 0};
    range.first = *first;
    // With size 100, "bytes=90-200" is clamped to 90..99; a first byte at or past the end is
    // unsatisfiable.
    range.last = last ? std::min(*last, size - 1) : size - 1;
    return range;
}

bool IsSigningKey(std::string_view key)
{
    // Exactly 22 ASCII letters or digits.
    return key.size() == 22 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

std::optional<long> ParseNumber(std::string_view text, long low, long high)
{
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::optional<uint64_t> value = Digits(text);
    // No sign is accepted, so a negative low acts as 0; the 18-digit cap keeps any accepted value
    // below 10^18.
    if (!value || *value < static_cast<uint64_t>(std::max(low, 0L)) || *value > static_cast<uint64_t>(high))
        return std::nullopt;
    return static_cast<long>(*value);
}

bool AnswerVersion(int argc, char** argv, const char* program)
{
    // Only a single argument equal to "--version" is answered; true tells the caller the version
    // was printed.
    if (argc != 2 || std::string_view(argv[1]) != "--version")
        return false;
    std::printf("%s %s\n", program, QUILLANE_VERSION);
    return true;
}

}  // namespace tools
