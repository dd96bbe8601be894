#include "util/text_conv.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/locales.h"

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

// Run as a child under a chosen locale (the locale's code set is read once per process): prints
// the ANSI form of kLocaleText in hex, then "exact" when it converts back unchanged.
const std::u16string kLocaleText = u"/home/用户/游戏 é PBE";
const bool kIsLocaleChild = [] {
    if (!std::getenv("QUILLANE_TEXT_CONV_CHILD"))
        return false;
    const std::string narrow = WideToNarrow(kLocaleText, kCpThreadAcp);
    for (unsigned char c : narrow)
        std::printf("%02x", c);
    std::printf(" %s\n", NarrowToWide(narrow, kCpAcp) == kLocaleText ? "exact" : "lossy");
    std::fflush(stdout);
    std::_Exit(0);
}();

// Output of this program run as the child under LC_ALL=locale, with the test's own locales.
std::string RunUnderLocale(const std::string& locale)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        setenv("QUILLANE_TEXT_CONV_CHILD", "1", 1);
        setenv("LOCPATH", test_support::TestLocales::Get().Dir().c_str(), 1);
        setenv("LC_ALL", locale.c_str(), 1);
        execl("/proc/self/exe", "text_conv_test", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += " (child status " + std::to_string(status) + ")";
    return out;
}

TEST(TextConv, AnsiCodePagesFollowTheLocalesCodeSet)
{
    ASSERT_EQ(test_support::TestLocales::Get().Error(), "");
    // Expected bytes written out by hand from the code set tables.
    const struct {
        std::string locale;
        std::string output;
    } cases[] = {
        {test_support::TestLocales::kUtf8,
         "2f686f6d652fe794a8e688b72fe6b8b8e6888f20c3a920504245 exact\n"},
        {test_support::TestLocales::kGbk, "2f686f6d652fd3c3bba72fd3cecfb720a8a620504245 exact\n"},
        // Letters the code set lacks become '?'.
        {test_support::TestLocales::kLatin1, "2f686f6d652f3f3f2f3f3f20e920504245 lossy\n"},
        // A plain ASCII locale reads and writes UTF-8.
        {"C", "2f686f6d652fe794a8e688b72fe6b8b8e6888f20c3a920504245 exact\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(RunUnderLocale(c.locale), c.output);
    }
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
