#include "util/package_path.h"

#include <cstdint>
#include <cstdio>

bool IsValidUtf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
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
            return false;
        }
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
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
    if (byte < 0x20 || byte == 0x7f) {
        char text[32];
        std::snprintf(text, sizeof text, "control character 0x%02x", byte);
        return text;
    }
    return std::string("'") + c + "'";
}
