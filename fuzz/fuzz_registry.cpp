// The ".reg" store reader: whatever it accepts, it writes back in a form that it reads again to
// the same text (what the writers rely on when they rewrite a store).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/registry_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> once = NormaliseRegistryText(text);
    if (!once)
        return 0;
    const std::optional<std::string> twice = NormaliseRegistryText(*once);
    if (!twice || *twice != *once)
        std::abort();
    return 0;
}
