#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/types.h"

namespace kit {

std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

// "#RRGGBB", "#RRGGBBAA", "rgb(r,g,b)", "rgba(r,g,b,a)"; no table references.
std::optional<Color> ParseColor(std::string_view text);

// Font change of the default font: "adding:N", "bold:1", "italic:1", "underline:1",
// comma separated.
struct FontSpec {
    int adding = 0;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool operator==(const FontSpec&) const = default;
};
std::optional<FontSpec> ParseFontSpec(std::string_view text);

bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace kit
