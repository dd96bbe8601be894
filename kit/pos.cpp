/*
 * Turns the text of a "pos" attribute into a four-item PosSpec, and a PosSpec into a rectangle.
 * ParsePos splits the text at commas and gives each piece to ParseItem, which reads an optional
 * prefix character or a "sib.EDGE@ID:n" form and then one integer. ResolvePos finds left and top
 * with Coordinate, then finds right and bottom either as further coordinates or as an offset from
 * left and top by a fixed or content size. Reference rectangles come from the PosContext
 * callbacks; when a callback is empty or returns nothing, the parent's edge is used instead.
 */
#include "kit/pos.h"

#include <charconv>
#include <vector>

namespace kit {

namespace {

// Succeeds only when the whole view is one integer: from_chars must succeed and use every
// character, so "12px" fails, and so does a leading '+', which from_chars does not accept.
bool ParseNumber(std::string_view s, int& out)
{
    if (s.empty())
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Strips only the space character; a tab stays in place and then makes ParseNumber fail.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

std::optional<PosItem> ParseItem(std::string_view s)
{
    PosItem item;
    s = Trim(s);
    if (s.empty())
        return std::nullopt;
    // For example, "sib.right@12:4" gives edge Right, siblingId 12 and value 4. Both '@' and ':'
    // must be present, with '@' first.
    if (s.starts_with("sib.")) {
        s.remove_prefix(4);
        size_t at = s.find('@');
        size_t colon = s.find(':');
        if (at == std::string_view::npos || colon == std::string_view::npos || colon < at)
            return std::nullopt;
        std::string_view edge = s.substr(0, at);
        if (edge == "left")
            item.edge = PosItem::Edge::Left;
        else if (edge == "top")
            item.edge = PosItem::Edge::Top;
        else if (edge == "right")
            item.edge = PosItem::Edge::Right;
        else if (edge == "bottom")
            item.edge = PosItem::Edge::Bottom;
        else
            return std::nullopt;
        // With s = "right@12:4", at is 5 and colon is 8, so the id text is substr(6, 2) = "12".
        if (!ParseNumber(s.substr(at + 1, colon - at - 1), item.siblingId))
            return std::nullopt;
        if (!ParseNumber(s.substr(colon + 1), item.value))
            return std::nullopt;
        item.kind = PosItem::Kind::Sibling;
        return item;
    }
    // The first character picks the kind and is removed; with no known prefix, the kind stays
    // FromStart and a leading '-' never reaches this point as a sign.
    switch (s.front()) {
    case '-':
        item.kind = PosItem::Kind::FromEnd;
        s.remove_prefix(1);
        break;
    case '|':
        item.kind = PosItem::Kind::FromCenter;
        s.remove_prefix(1);
        break;
    case '[':
        item.kind = PosItem::Kind::PrevNear;
        s.remove_prefix(1);
        break;
    case '{':
        item.kind = PosItem::Kind::PrevFar;
        s.remove_prefix(1);
        break;
    case ']':
        item.kind = PosItem::Kind::NextNear;
        s.remove_prefix(1);
        break;
    case '@':
        item.kind = PosItem::Kind::Size;
        s.remove_prefix(1);
        break;
    default:
        break;
    }
    // Whatever follows the prefix may still carry its own sign, so "|-3" is FromCenter -3 and
    // "[-2" is PrevNear -2.
    if (!ParseNumber(s, item.value))
        return std::nullopt;
    // A sign after '-' would make "--5"; refuse it.
    if (item.kind == PosItem::Kind::FromEnd && item.value < 0)
        return std::nullopt;
    // -1 is the only negative size allowed, and it asks for the content size.
    if (item.kind == PosItem::Kind::Size && item.value < -1)
        return std::nullopt;
    return item;
}

}  // namespace

std::optional<PosSpec> ParsePos(std::string_view text, std::string* error)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t p = text.find(',', start);
        // Empty pieces are kept, so "1,,2" gives three parts and "1,2," gives an empty third part;
        // both then fail.
        parts.push_back(text.substr(start, p == std::string_view::npos ? p : p - start));
        if (p == std::string_view::npos)
            break;
        start = p + 1;
    }
    auto fail = [&](std::string why) -> std::optional<PosSpec> {
        if (error)
            *error = "bad pos \"" + std::string(text) + "\": " + why;
        return std::nullopt;
    };
    if (parts.size() != 2 && parts.size() != 4)
        return fail("needs 2 or 4 values");
    PosSpec spec;
    for (size_t i = 0; i < parts.size(); ++i) {
        auto item = ParseItem(parts[i]);
        if (!item)
            return fail("value " + std::to_string(i + 1) + " not understood");
        // Size ("@n") is accepted only for the third and fourth items.
        if (i < 2 && item->kind == PosItem::Kind::Size)
            return fail("a size cannot give the left or top edge");
        spec.item[i] = *item;
    }
    // With two values, both width and height come from the content.
    if (parts.size() == 2) {
        spec.item[2] = PosItem{PosItem::Kind::Size, -1};
        spec.item[3] = PosItem{PosItem::Kind::Size, -1};
    }
    return spec;
}

namespace {

// Near gives the right or bottom edge and Far gives the left or top edge. PrevNear uses Near of
// the previous sibling, while NextNear uses Far of the next one.
int Near(const Rect& r, bool vertical) { return vertical ? r.bottom : r.right; }
int Far(const Rect& r, bool vertical) { return vertical ? r.top : r.left; }

int SiblingEdge(const Rect& r, PosItem::Edge e)
{
    switch (e) {
    case PosItem::Edge::Left: return r.left;
    case PosItem::Edge::Top: return r.top;
    case PosItem::Edge::Right: return r.right;
    case PosItem::Edge::Bottom: return r.bottom;
    }
    return 0;
}

// An edge coordinate from one item; `vertical` picks the axis.
int Coordinate(const PosItem& item, bool vertical, const PosContext& ctx)
{
    // With a parent from left 10 to right 110: "5" gives 15, "-5" gives 105, and "|0" gives 60,
    // since (10+110)/2 = 60. Size items only fall through to start; ParsePos keeps them out of
    // left and top, and ResolvePos handles them itself for width and height.
    const Rect& p = ctx.parent;
    int start = vertical ? p.top : p.left;
    int end = vertical ? p.bottom : p.right;
    switch (item.kind) {
    case PosItem::Kind::FromStart:
        return start + item.value;
    case PosItem::Kind::FromEnd:
        return end - item.value;
    case PosItem::Kind::FromCenter:
        return (start + end) / 2 + item.value;
    case PosItem::Kind::PrevNear: {
        auto r = ctx.prev ? ctx.prev() : std::nullopt;
        return (r ? Near(*r, vertical) : start) + item.value;
    }
    case PosItem::Kind::PrevFar: {
        auto r = ctx.prev ? ctx.prev() : std::nullopt;
        return (r ? Far(*r, vertical) : start) + item.value;
    }
    case PosItem::Kind::NextNear: {
        auto r = ctx.next ? ctx.next() : std::nullopt;
        // With no next sibling, NextNear counts from the parent's end, not its start.
        return (r ? Far(*r, vertical) : end) + item.value;
    }
    case PosItem::Kind::Sibling: {
        auto r = ctx.sibling ? ctx.sibling(item.siblingId) : std::nullopt;
        return (r ? SiblingEdge(*r, item.edge) : start) + item.value;
    }
    case PosItem::Kind::Size:
        break;
    }
    return start;
}

}  // namespace

// Left and top are found first because a size item in the third or fourth slot is an offset from
// them.
Rect ResolvePos(const PosSpec& spec, const PosContext& ctx)
{
    Rect r;
    r.left = Coordinate(spec.item[0], false, ctx);
    r.top = Coordinate(spec.item[1], true, ctx);
    std::optional<Size> content;
    const PosItem& w = spec.item[2];
    if (w.kind == PosItem::Kind::Size) {
        if (w.value == -1) {
            // With no content callback, the content size is zero, so the rectangle has zero width.
            content = ctx.content ? ctx.content(-1) : Size{};
            r.right = r.left + content->width;
        } else {
            r.right = r.left + w.value;
        }
    } else {
        r.right = Coordinate(w, false, ctx);
    }
    const PosItem& h = spec.item[3];
    if (h.kind == PosItem::Kind::Size) {
        if (h.value == -1) {
            // The height of content laid out within the width just found.
            Size s = ctx.content ? ctx.content(w.kind == PosItem::Kind::Size && w.value == -1 ? -1 : r.Width()) : Size{};
            r.bottom = r.top + s.height;
        } else {
            r.bottom = r.top + h.value;
        }
    } else {
        r.bottom = Coordinate(h, true, ctx);
    }
    return r;
}

}  // namespace kit
