/*
 * Checks text and names against the package naming rules. A UTF-8 decoder feeds the whole-text
 * validity test, and PackagePathProblem runs that test before its per-byte and per-part checks.
 * Two helpers find and name a character that an install folder cannot carry.
 */
#include "util/package_path.h"

#include <cstdint>
#include <cstdio>

// Decodes one sequence from its lead byte and continuation bytes, then rejects overlongs by the
// minimum code point for its length. For example, C3 A9 gives extra 1, cp 0x03<<6 | 0x29 = 0xE9
// and length 2. C0 80 decodes to 0, which is below 0x80, so it yields 0.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i, std::uint32_t& cp)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xe0) == 0xc0) {
        extra = 1;
        cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        extra = 2;
        cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of text is refused.
    if (i + extra >= text.size())
        return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const unsigned char cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return extra + 1;
}

bool IsValidUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = Utf8SequenceAt(text, i, cp);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string PackagePathProblem(std::string_view path)
{
    if (path.empty())
        return "the name is empty";
    if (!IsValidUtf8(path))
        return "the name is not UTF-8";
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f)
            return "the name holds a control character";
        if (c == '\\' || c == ':' || c == '%' || c == '?' || c == '#')
            return std::string("the name holds '") + static_cast<char>(c) + "'";
    }
    if (path.front() == '/')
        return "the name is absolute";
    // Walks the parts between slashes. "a//b" and "a/" both yield an empty part, so a doubled or
    // trailing slash is refused.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return "the name has an empty, \".\" or \"..\" part";
        if (slash == std::string_view::npos)
            return {};
        start = slash + 1;
    }
}

char UnusableFolderCharacter(std::string_view folder)
{
    for (char c : folder) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f)
            return c;
    }
    return 0;
}

std::string DescribeCharacter(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes are printed in hex because they have no visible form.
    if (byte < 0x20 || byte == 0x7f) {
        char text[32];
        std::snprintf(text, sizeof text, "control character 0x%02x", byte);
        return text;
    }
    return std::string("'") + c + "'";
}
