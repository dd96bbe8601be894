// TrimVersion: the middle of the body, no blank at either end, unchanged when trimmed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download/manifest.h"

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string version = TrimVersion(body);
    if (body.find(version) == std::string::npos)
        std::abort();
    if (!version.empty() && (IsBlank(version.front()) || IsBlank(version.back())))
        std::abort();
    if (TrimVersion(version) != version)
        std::abort();
    return 0;
}
