/*
 * Turns one event's UTF-16 fields into a pretty-printed JSON object. Utf16ToUtf8 converts every
 * key and string value, and BuildPayload feeds them to a rapidjson PrettyWriter, strings before
 * numbers.
 */
#include "report/payload.h"

#include <cstdint>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace tk_reporter {

std::string Utf16ToUtf8(const std::u16string& text)
{
    std::string out;
    // Each UTF-16 unit yields at least one byte, so the input length is a lower bound on the
    // output.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one combines into one code point: D83D then DE00
            // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string BuildPayload(const StringFields* strings, const NumberFields* numbers)
{
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    auto key = [&writer](const std::u16string& name) {
        std::string utf8 = Utf16ToUtf8(name);
        // Explicit lengths keep any embedded zero character in keys and values.
        writer.Key(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
    };
    writer.StartObject();
    if (strings) {
        for (const auto& [name, text] : *strings) {
            key(name);
            std::string utf8 = Utf16ToUtf8(text);
            writer.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
        }
    }
    if (numbers) {
        for (const auto& [name, value] : *numbers) {
            key(name);
            writer.Uint(static_cast<std::uint32_t>(value));
        }
    }
    writer.EndObject();
    // Copies GetSize bytes, so the result holds exactly what was written, zero characters
    // included.
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace tk_reporter
