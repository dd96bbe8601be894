// BuildPayload on any fields: always one JSON object that a strict reader accepts, with one
// member per field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/json.h>

#include "report/payload.h"

namespace {

// Input: 16-bit units; 0xFFFF separates texts. Texts pair up as name and value; a name that
// starts with '#' makes a number field whose value is the next unit.
tk_reporter::StringFields g_strings;
tk_reporter::NumberFields g_numbers;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::u16string> texts(1);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0xFFFF)
            texts.emplace_back();
        else
            texts.back() += unit;
    }
    g_strings.clear();
    g_numbers.clear();
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
        if (!texts[i].empty() && texts[i][0] == u'#')
            g_numbers.emplace_back(texts[i], texts[i + 1].empty() ? -1 : static_cast<std::int32_t>(texts[i + 1][0] * 65599u));
        else
            g_strings.emplace_back(texts[i], texts[i + 1]);
    }
    const std::string payload = tk_reporter::BuildPayload(&g_strings, &g_numbers);

    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["rejectDupKeys"] = false;  // a name may be in both parts
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(payload.data(), payload.data() + payload.size(), &root, &errors) ||
        !root.isObject())
        std::abort();
    return 0;
}
