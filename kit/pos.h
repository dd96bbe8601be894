#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/types.h"

namespace kit {

// One value of a "pos" attribute and what it is measured from.
struct PosItem {
    enum class Kind {
        FromStart,    // n
        FromEnd,      // -n, "-0"
        FromCenter,   // |n
        PrevNear,     // [n: previous sibling's right (bottom)
        PrevFar,      // {n: previous sibling's left (top)
        NextNear,     // ]n: next sibling's left (top)
        Size,         // @n; @-1 is the content size
        Sibling,      // sib.EDGE@ID:n
    };
    enum class Edge { Left, Top, Right, Bottom };
    Kind kind = Kind::FromStart;
    int value = 0;
    Edge edge = Edge::Left;  // Sibling only
    int siblingId = 0;       // Sibling only
    bool operator==(const PosItem&) const = default;
};

// left, top, right-or-width, bottom-or-height; two values mean content size.
struct PosSpec {
    PosItem item[4];
};

std::optional<PosSpec> ParsePos(std::string_view text, std::string* error = nullptr);

// What a position is resolved against. Callbacks return nothing when the reference is absent;
// the parent's edges are used then.
struct PosContext {
    Rect parent;
    std::function<std::optional<Rect>()> prev;
    std::function<std::optional<Rect>()> next;
    std::function<std::optional<Rect>(int id)> sibling;
    std::function<Size(int maxWidth)> content;  // maxWidth < 0: unconstrained
};

Rect ResolvePos(const PosSpec& spec, const PosContext& ctx);

}  // namespace kit
