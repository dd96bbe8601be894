#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Rules for names: the names of a package's files, shared by the publisher (which refuses to
// publish such a name) and the client (which refuses a file list that holds one), and the
// install folder.

// Length of the valid UTF-8 sequence at text[i], with its code point in cp; 0 when there is
// none (no overlongs, no surrogates, nothing past U+10FFFF).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i, std::uint32_t& cp);

// Fully valid UTF-8.
bool IsValidUtf8(std::string_view text);

// Why path, relative with '/' between its parts, cannot name a file of a package; empty when it
// can. Refused: what leaves the package folder (absolute, empty, "." or ".." parts), what a
// Windows file name cannot hold ('\\', ':', control characters), what the client's addresses
// would misread (it escapes only blanks: '%', '?', '#'), and text that is not UTF-8.
std::string PackagePathProblem(std::string_view path);

// The first character of an install folder that the metadata files written for it cannot carry
// ('"', '\\' or a control character: the settings file is written without escaping, and such
// names cannot exist where those files come from), or 0 when there is none.
char UnusableFolderCharacter(std::string_view folder);

// How a message names that character: "'\"'", "'\\'" or "control character 0x0a".
std::string DescribeCharacter(char c);
