#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Small helpers shared by the project tools (publish, service, events, demo game).
namespace tools {

// Lower-case hex of a CRC-32 (zlib crc32), always 8 digits.
std::string Crc32Hex(uint32_t crc);

// "YYYYMMDDHHMM" of t in the machine's local time.
std::string FormatTimestamp(std::time_t t);

// Seconds since 1970 of a 12-digit local timestamp; nothing when it is not one.
std::optional<std::time_t> ParseTimestamp(std::string_view text);

// Decodes every %XX; nothing when a '%' is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// Turns %XX escapes of bytes 0x80-0xFF back into raw bytes and leaves every other escape
// (notably %20) as it is. libcurl escapes non-ASCII bytes of an address this way before
// sending, while the client signs the raw bytes.
std::string UnescapeHighBytes(std::string_view text);

// True when a decoded request path stays inside the served root: relative segments only,
// no "." or "..", no empty segment, no NUL or backslash.
bool IsSafeRelativePath(std::string_view path);

// Writes data to path through a temporary file beside it and a rename, so readers see the
// old or the new content and never a part. Returns an error text, empty on success.
std::string WriteFileAtomic(const std::string& path, std::string_view data);

// Reads a text file; nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

// text as a quoted JSON string that any reader accepts and that cannot disturb a terminal or
// an editor: at most maxBytes of it (then "...[truncated]" is appended), control and
// bidirectional characters as \uXXXX, each byte that is not valid UTF-8 as the text \xNN.
std::string JsonLogText(std::string_view text, size_t maxBytes = 1024);

// What to send for a Range header against a file of size bytes: the whole file (no header,
// a header that is not understood, or several ranges), one range, or nothing satisfiable.
struct ByteRange {
    enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
    uint64_t first = 0;
    uint64_t last = 0;  // inclusive
};
ByteRange ParseRange(std::string_view header, uint64_t size);

// A signing key as the installer's setting holds it: exactly 22 ASCII letters and digits.
bool IsSigningKey(std::string_view key);

// A whole decimal number from low to high, nothing else (no sign, blanks or suffix).
std::optional<long> ParseNumber(std::string_view text, long low, long high);

// With exactly the argument --version: prints "PROGRAM VERSION" (the project's one version
// number) and returns true; the caller then ends with status 0.
bool AnswerVersion(int argc, char** argv, const char* program);

}  // namespace tools
