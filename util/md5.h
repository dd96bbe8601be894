#pragma once

#include <string_view>
#include <string>

// MD5 (RFC 1321) of text as 32 lower-case hexadecimal digits; empty if the digest fails.
std::string Md5Hex(std::string_view text);
