#pragma once

#include <string>

// Bracketed texts that describe a failed request to its caller; each at most 255 characters.
namespace error_text {

inline constexpr std::size_t kMaxLength = 255;

// "[28:Timeout was reached]": a libcurl result and libcurl's own description of it.
std::string CurlResult(int code);

// Reason phrase of an HTTP status from the fixed table of 40, or null when not in it.
const char* StatusReason(long status);

// "[404:Not Found]"; empty for a status that is not in the table.
std::string Status(long status);

// "[23:Reply body larger than 16777216 bytes]": a text reply cut off at its limit (23 is libcurl's
// write error, which is how the transfer ended).
std::string BodyTooLarge(std::size_t limit);

// "[2:No such file or directory]": an errno value and the system's message ("[N:]" when the
// system has none).
std::string System(int code);

}  // namespace error_text
