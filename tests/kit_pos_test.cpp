/*
 * Checks the position language and the text helpers. ParsePos turns a comma-separated spec of two
 * or four items into PosItems, and ResolvePos turns a parsed spec into a Rect, reading the parent
 * rect and the previous, next and id-named siblings and the content size through callbacks in a
 * PosContext. The first test feeds every item form through the parser and checks that bad specs
 * are refused with an error. The second resolves specs against fixed rectangles. The third covers
 * colours, font specs, UTF-8/UTF-16 conversion and case-insensitive comparison.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kit/pos.h"
#include "kit/text.h"

namespace {

using Kind = kit::PosItem::Kind;

TEST(KitPos, ParsesEveryForm)
{
    struct Case {
        const char* text;
        kit::PosItem item;
    };
    // Each form as its prefix selects it: none counts from the start, '-' from the end, '|' from
    // the centre, '[' and '{' from the previous sibling, ']' from the next, '@' gives a size, and
    // sib.edge@id:offset gives a named sibling's edge. A Sibling item is listed as kind, offset,
    // edge, id.
    const Case cases[] = {
        {"12", {Kind::FromStart, 12}},
        {"-40", {Kind::FromEnd, 40}},
        {"-0", {Kind::FromEnd, 0}},
        {"|-136", {Kind::FromCenter, -136}},
        {"|5", {Kind::FromCenter, 5}},
        {"[24", {Kind::PrevNear, 24}},
        {"{0", {Kind::PrevFar, 0}},
        {"]-32", {Kind::NextNear, -32}},
        {"@124", {Kind::Size, 124}},
        {"@-1", {Kind::Size, -1}},
        {"sib.left@100:0", {Kind::Sibling, 0, kit::PosItem::Edge::Left, 100}},
        {"sib.top@100:4", {Kind::Sibling, 4, kit::PosItem::Edge::Top, 100}},
        {"sib.right@100:-32", {Kind::Sibling, -32, kit::PosItem::Edge::Right, 100}},
        {"sib.bottom@7:3", {Kind::Sibling, 3, kit::PosItem::Edge::Bottom, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each form in the third place (sizes are only allowed there and in the fourth).
        auto spec = kit::ParsePos(std::string("0,0,") + c.text + ",0");
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->item[2], c.item);
    }
    // A two-item spec still has a third item, read as Size -1, the same as "@-1".
    auto two = kit::ParsePos("5,6");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->item[2], (kit::PosItem{Kind::Size, -1}));
    // Refused: empty, three or five items, a size in the first or second place, a non-number, a
    // doubled minus, a size below -1, an unknown edge, a non-numeric id, a missing '@', and
    // trailing letters. Each one must also fill error.
    for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "@5,0,1,1", "0,@5,1,1", "a,0,1,1", "--5,0,1,1", "0,0,@-2,1",
                            "sib.middle@1:0,0,1,1", "sib.left@x:0,0,1,1", "sib.left100:0,0,1,1", "0,0,1,2x"}) {
        std::string error;
        EXPECT_FALSE(kit::ParsePos(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// Worked case "-40,12,@24,@24": left = 840 - 40 = 800, top = 56 + 12 = 68, right = 800 + 24 = 824,
// bottom = 68 + 24 = 92. For "|-136,[24": the centre is (24 + 840) / 2 = 432, so left = 296, and
// top = prev.bottom 329 + 24 = 353.
TEST(KitPos, ResolvesAgainstParentSiblingsAndContent)
{
    const kit::Rect parent{24, 56, 840, 516};
    const kit::Rect prev{368, 297, 496, 329};
    const kit::Rect next{692, 454, 816, 490};
    const kit::Rect byId{362, 454, 676, 490};
    kit::PosContext ctx;
    ctx.parent = parent;
    ctx.prev = [&]() -> std::optional<kit::Rect> { return prev; };
    ctx.next = [&]() -> std::optional<kit::Rect> { return next; };
    ctx.sibling = [&](int id) -> std::optional<kit::Rect> {
        if (id == 100)
            return byId;
        return std::nullopt;
    };
    // A negative maxWidth means no limit. With maxWidth 100 the text takes 3 lines, giving {100,
    // 60}. This is why "34,48,@100,@-1" ends at 48 + 56 + 60 = 164, while at 748 px wide it stays
    // one 20 px line.
    ctx.content = [](int maxWidth) {
        // 300 px of text wrapped at maxWidth into 20 px lines.
        if (maxWidth < 0 || maxWidth >= 300)
            return kit::Size{300, 20};
        return kit::Size{maxWidth, 20 * ((300 + maxWidth - 1) / maxWidth)};
    };
    struct Case {
        const char* pos;
        kit::Rect rect;
    };
    const Case cases[] = {
        {"0,0,-0,-0", {24, 56, 840, 516}},
        {"-40,12,@24,@24", {800, 68, 824, 92}},
        {"]-330,-62,@314,@36", {362, 454, 676, 490}},
        {"]-32,12,@24,@24", {660, 68, 684, 92}},
        {"|-64,241,@128,@32", {368, 297, 496, 329}},
        {"|-136,[24,@124,@36", {296, 353, 420, 389}},
        {"[24,{0,@124,@36", {520, 297, 644, 333}},
        {"sib.left@100:0,sib.top@100:0,@76,sib.bottom@100:0", {362, 454, 438, 490}},
        {"sib.right@100:-32,sib.top@100:4,@28,@28", {644, 458, 672, 486}},
        {"2,6,@-1,@14", {26, 62, 326, 76}},
        {"34,48,-34,@-1", {58, 104, 806, 124}},
        {"34,48,@100,@-1", {58, 104, 158, 164}},
        {"sib.left@5:7,0,@10,@10", {31, 56, 41, 66}},  // an unknown id counts from the parent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pos);
        auto spec = kit::ParsePos(c.pos);
        ASSERT_TRUE(spec);
        kit::Rect r = kit::ResolvePos(*spec, ctx);
        EXPECT_EQ(r, c.rect) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    }
    // Without siblings the parent's edges stand in.
    kit::PosContext alone;
    alone.parent = parent;
    EXPECT_EQ(kit::ResolvePos(*kit::ParsePos("[3,6,@10,@14"), alone), (kit::Rect{27, 62, 37, 76}));
    EXPECT_EQ(kit::ResolvePos(*kit::ParsePos("]-10,0,@10,@14"), alone), (kit::Rect{830, 56, 840, 70}));
}

// Colours take six or eight hex digits (the last two are alpha) or rgb()/rgba(). Five digits, a
// component above 255, too few components and colour names all give nullopt. Font specs accept
// adding, bold and italic; an unknown key or a non-number refuses the spec.
TEST(KitText, ColoursFontsAndUtf16)
{
    const std::pair<const char*, std::optional<kit::Color>> colors[] = {
        {"#072C84", kit::Color{7, 44, 132, 255}},   {"#FFE687", kit::Color{255, 230, 135, 255}},
        {"#11223344", kit::Color{17, 34, 51, 68}},  {"rgb(255,0,0)", kit::Color{255, 0, 0, 255}},
        {"rgba(1, 2, 3, 4)", kit::Color{1, 2, 3, 4}}, {"#12345", std::nullopt},
        {"rgb(256,0,0)", std::nullopt},            {"rgb(1,2)", std::nullopt},
        {"white", std::nullopt},
    };
    for (auto [text, c] : colors)
        EXPECT_EQ(kit::ParseColor(text), c) << text;
    const std::pair<const char*, std::optional<kit::FontSpec>> fonts[] = {
        {"adding:0,bold:1", kit::FontSpec{0, true}},
        {"adding:-2,bold:1", kit::FontSpec{-2, true}},
        {"adding:2", kit::FontSpec{2, false}},
        {"bold:1,italic:1", kit::FontSpec{0, true, true}},
        {"weight:700", std::nullopt},
        {"adding:x", std::nullopt},
    };
    for (auto [text, f] : fonts)
        EXPECT_EQ(kit::ParseFontSpec(text), f) << text;
    // The samples include an empty string and a code point beyond the BMP, which must survive the
    // round trip as a surrogate pair.
    const std::u16string samples[] = {u"", u"abc", u"安装路径：", u"a\U0001F600b", u"Talvik加速器"};
    for (const auto& s : samples)
        EXPECT_EQ(kit::ToUtf16(kit::ToUtf8(s)), s);
    EXPECT_EQ(kit::ToUtf8(u"安装"), "\xE5\xAE\x89\xE8\xA3\x85");
    // An invalid UTF-8 byte becomes U+FFFD, and the bytes after it still decode.
    EXPECT_EQ(kit::ToUtf16("\xFF" "a"), u"\uFFFDa");
    EXPECT_TRUE(kit::EqualsNoCase("IMG", "img"));
    EXPECT_FALSE(kit::EqualsNoCase("IMG", "imgs"));
}

}  // namespace
