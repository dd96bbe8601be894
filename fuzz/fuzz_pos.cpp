// The layout "pos" parser and the resolution of what it accepts, with neighbours present.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/pos.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    // Text the parser rejects ends the run; only accepted specs reach resolution.
    const std::optional<kit::PosSpec> spec = kit::ParsePos(text, &error);
    if (!spec)
        return 0;
    kit::PosContext context;
    context.parent = {10, 20, 874, 560};
    // Fixed neighbours: prev is always present, next always absent, and siblings exist only for
    // odd ids, so resolution meets both found and missing references.
    context.prev = [] { return std::optional<kit::Rect>(kit::Rect{30, 40, 130, 90}); };
    context.next = [] { return std::optional<kit::Rect>(); };
    context.sibling = [](int id) {
        return id % 2 ? std::optional<kit::Rect>(kit::Rect{id % 500, 5, id % 500 + 40, 45})
                      : std::optional<kit::Rect>();
    };
    context.content = [](int maxWidth) { return kit::Size{maxWidth < 0 ? 120 : maxWidth, 18}; };
    // volatile keeps the resolved width from being discarded, so ResolvePos has to run in full.
    volatile int width = kit::ResolvePos(*spec, context).Width();
    (void)width;
    return 0;
}
