#pragma once

#include <cstdint>
#include <string>

// Code pages the system names when it changes encoding. On Linux the two ANSI code pages are the
// locale's code set (UTF-8 when the locale is plain ASCII), 936 is GBK; all go through iconv.
constexpr std::uint32_t kCpAcp = 0;         // the process's ANSI code page
constexpr std::uint32_t kCpThreadAcp = 3;   // the calling thread's ANSI code page
constexpr std::uint32_t kCpGbk = 936;       // Simplified Chinese
constexpr std::uint32_t kCpUtf8 = 65001;

// Converts up to the first null character. Characters the target cannot represent (and input
// that is not valid in the source) become '?'; an unknown code page gives an empty result.
std::string WideToNarrow(const std::u16string& text, std::uint32_t codePage);
std::u16string NarrowToWide(const std::string& text, std::uint32_t codePage);

// Text in the process's ANSI code page, re-encoded as UTF-8.
std::string AnsiToUtf8(const std::string& text);

// The iconv name of a code page ("UTF-8", "CP936", ...).
std::string CodePageCharset(std::uint32_t codePage);
