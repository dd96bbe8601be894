/*
 * Converts between UTF-8 and UTF-16, replacing malformed input with U+FFFD rather than failing,
 * and parses colour and font attribute strings strictly, returning nullopt when any part is
 * malformed. The parsers rest on three private helpers. Trim strips ASCII whitespace from both
 * ends, ParseInt needs the whole trimmed text to be one base-10 int, and Split cuts at a separator
 * and trims each piece, keeping empty pieces. EqualsNoCase compares byte by byte after
 * std::tolower.
 */
#include "kit/text.h"

#include <cctype>
#include <charconv>
#include <vector>

namespace kit {

namespace {

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Surrounding whitespace is allowed. from_chars accepts a leading '-' but not '+', and a value
// outside the int range fails, so " 42 " gives 42 while "+42" and "99999999999" give nullopt.
std::optional<int> ParseInt(std::string_view s)
{
    s = Trim(s);
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty())
        return std::nullopt;
    return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        // A length of npos takes the rest of the string. "a, ,b" gives "a", "", "b"; an empty
        // input gives one empty piece, and a trailing separator gives a trailing empty piece.
        size_t p = s.find(sep, start);
        out.push_back(Trim(s.substr(start, p == std::string_view::npos ? p : p - start)));
        if (p == std::string_view::npos)
            break;
        start = p + 1;
    }
    return out;
}

// Value of one hex digit in either case; -1 for any other character.
int HexDigit(char c)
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

std::u16string ToUtf16(std::string_view s)
{
    std::u16string out;
    // s.size() is an upper bound on the output: each UTF-8 byte yields at most one UTF-16 unit,
    // and a 4-byte sequence yields only two.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c >> 5) == 0x6) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c >> 4) == 0xE) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c >> 3) == 0x1E) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // A sequence cut off by the end of the input gives a single U+FFFD and ends the
        // conversion; its remaining bytes are dropped.
        if (i + len > s.size()) {
            out.push_back(u'\uFFFD');
            break;
        }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // On a bad continuation byte only the lead byte is replaced, and the next byte is decoded
        // again on its own, so "\xC3A" gives U+FFFD followed by 'A'.
        if (!ok) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        i += len;
        // Code points above the BMP become a surrogate pair. For U+1F600: 0x1F600 - 0x10000 =
        // 0xF600, the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 =
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string ToUtf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // A high surrogate followed by a low one is joined into one code point and both units are
        // consumed. Any other surrogate unit becomes U+FFFD, which is then written as 1 to 4 UTF-8
        // bytes by its range.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::optional<Color> ParseColor(std::string_view text)
{
    text = Trim(text);
    // In the '#' form each channel takes two hex digits in R, G, B, A order; with six digits alpha
    // stays 255. "#FF000080" gives {255, 0, 0, 128}.
    if (!text.empty() && text[0] == '#') {
        std::string_view hex = text.substr(1);
        if (hex.size() != 6 && hex.size() != 8)
            return std::nullopt;
        std::uint8_t v[4] = {0, 0, 0, 255};
        for (size_t i = 0; i < hex.size() / 2; ++i) {
            int hi = HexDigit(hex[2 * i]);
            int lo = HexDigit(hex[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            v[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        return Color{v[0], v[1], v[2], v[3]};
    }
    // In the functional form the prefix length decides where the components start. There must be
    // exactly 3 or 4 components, each a trimmed integer from 0 to 255, and rgb leaves alpha at
    // 255: "rgb( 1, 2 ,3 )" gives {1, 2, 3, 255}.
    bool rgba = text.starts_with("rgba(");
    if ((rgba || text.starts_with("rgb(")) && text.ends_with(")")) {
        std::string_view inner = text.substr(rgba ? 5 : 4);
        inner.remove_suffix(1);
        auto parts = Split(inner, ',');
        if (parts.size() != (rgba ? 4u : 3u))
            return std::nullopt;
        std::uint8_t v[4] = {0, 0, 0, 255};
        for (size_t i = 0; i < parts.size(); ++i) {
            auto n = ParseInt(parts[i]);
            if (!n || *n < 0 || *n > 255)
                return std::nullopt;
            v[i] = static_cast<std::uint8_t>(*n);
        }
        return Color{v[0], v[1], v[2], v[3]};
    }
    return std::nullopt;
}

std::optional<FontSpec> ParseFontSpec(std::string_view text)
{
    // Each comma-separated piece must be "key:integer", and empty pieces are skipped, so an empty
    // string gives a default FontSpec. A missing colon, a non-integer value or an unknown key
    // rejects the whole spec. For the flags any non-zero value means on, and a repeated key keeps
    // its last value: "adding:2, bold:1" gives adding 2 with bold set.
    FontSpec spec;
    for (std::string_view part : Split(text, ',')) {
        if (part.empty())
            continue;
        size_t colon = part.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        std::string_view key = Trim(part.substr(0, colon));
        auto n = ParseInt(part.substr(colon + 1));
        if (!n)
            return std::nullopt;
        if (key == "adding")
            spec.adding = *n;
        else if (key == "bold")
            spec.bold = *n != 0;
        else if (key == "italic")
            spec.italic = *n != 0;
        else if (key == "underline")
            spec.underline = *n != 0;
        else
            return std::nullopt;
    }
    return spec;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace kit
