#include "util/text_conv.h"

#include <gtest/gtest.h>

namespace {

const std::uint32_t kAllCodePages[] = {kCpAcp, kCpThreadAcp, kCpGbk, kCpUtf8};

TEST(TextConv, AsciiPassesEveryConversionUnchanged)
{
    const std::string ascii = "C:/Games/PBE/Riot Client/RiotClientServices.exe ~!@#$%^&*()_+{}|:\"<>?\\";
    const std::u16string wide(ascii.begin(), ascii.end());
    for (std::uint32_t codePage : kAllCodePages) {
        SCOPED_TRACE(codePage);
        EXPECT_EQ(WideToNarrow(wide, codePage), ascii);
        EXPECT_EQ(NarrowToWide(ascii, codePage), wide);
    }
    EXPECT_EQ(AnsiToUtf8(ascii), ascii);
    EXPECT_EQ(AnsiToUtf8(""), "");
}

TEST(TextConv, ChineseRoundTripThroughGbkIsExact)
{
    const std::u16string text = u"D:\\游戏\\英雄联盟 测试服\\中文路径";
    const std::string gbk = WideToNarrow(text, kCpGbk);
    EXPECT_EQ(gbk.substr(0, 8), "D:\\\xD3\xCE\xCF\xB7\\");  // 游戏 in GBK
    EXPECT_EQ(gbk.size(), 3 + 2 * 2 + 1 + 2 * 4 + 1 + 2 * 3 + 1 + 2 * 4);
    EXPECT_EQ(NarrowToWide(gbk, kCpGbk), text);
}

TEST(TextConv, LocaleCodePagesAreUtf8Here)
{
    // Paths on this system are UTF-8; the ANSI code pages follow the (UTF-8 or ASCII) locale.
    const std::u16string text = u"/home/用户/游戏 PBE";
    const std::string utf8 = "/home/\xE7\x94\xA8\xE6\x88\xB7/\xE6\xB8\xB8\xE6\x88\x8F PBE";
    EXPECT_EQ(WideToNarrow(text, kCpThreadAcp), utf8);
    EXPECT_EQ(NarrowToWide(utf8, kCpAcp), text);
    EXPECT_EQ(AnsiToUtf8(utf8), utf8);
}

TEST(TextConv, UnrepresentableTextBecomesQuestionMarks)
{
    struct Case {
        std::u16string wide;
        std::uint32_t codePage;
        std::string narrow;
    };
    const Case cases[] = {
        {u"a\u0E01b", kCpGbk, "a?b"},              // Thai letter: not in GBK
        {u"x\U0001F600y", kCpGbk, "x?y"},          // a surrogate pair is one character
        {u"x\U0001F600y", kCpUtf8, "x\xF0\x9F\x98\x80y"},
        {std::u16string(u"a") + char16_t(0xD800) + u"b", kCpUtf8, "a?b"},  // lone surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow);
        EXPECT_EQ(WideToNarrow(c.wide, c.codePage), c.narrow);
    }
    EXPECT_EQ(NarrowToWide("a\xFF" "b", kCpUtf8), u"a?b");
    EXPECT_EQ(NarrowToWide("ab\xD6", kCpGbk), u"ab?");  // a lead byte without its trail
}

TEST(TextConv, StopsAtNullAndRejectsUnknownCodePages)
{
    EXPECT_EQ(WideToNarrow(std::u16string(u"ab\0cd", 5), kCpUtf8), "ab");
    EXPECT_EQ(NarrowToWide(std::string("ab\0cd", 5), kCpUtf8), u"ab");
    EXPECT_EQ(WideToNarrow(u"abc", 99999), "");
    EXPECT_EQ(NarrowToWide("abc", 99999), u"");
}

TEST(TextConv, LongTextGrowsTheBuffer)
{
    std::u16string text;
    for (int i = 0; i < 5000; ++i)
        text += u"\U0001F600中a";
    const std::string utf8 = WideToNarrow(text, kCpUtf8);
    EXPECT_EQ(utf8.size(), 5000u * (4 + 3 + 1));
    EXPECT_EQ(NarrowToWide(utf8, kCpUtf8), text);
}

}  // namespace
