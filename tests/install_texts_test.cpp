/*
 * Checks the text helpers used while installing: sizes with binary units, truncated percentages,
 * and the default install folder chosen from environment variables. It also checks the cleanup
 * helpers that list the folders an install path would have to create and then discard what an
 * installation created. The cleanup test builds a tree, records which folders and files counted as
 * created, and checks that discarding keeps anything else, even inside created folders.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/install_cleanup.h"
#include "app/install_texts.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::EnvOverride;
using test_support::TempDir;

namespace {

// Units step by 1024 with one decimal. 1048575 / 1024 = 1023.999 shows as 1024.0KB rather than
// moving to MB. From 1 TiB upward the value is written as plain bytes.
TEST(SizeText, Table)
{
    const struct {
        std::uint64_t bytes;
        std::u16string text;
    } cases[] = {
        {0, u"0B"},
        {1023, u"1023B"},
        {1024, u"1.0KB"},
        {1536, u"1.5KB"},
        {1048575, u"1024.0KB"},
        {1048576, u"1.0MB"},
        {1073741823, u"1024.0MB"},
        {1073741824, u"1.0GB"},
        {1099511627775ull, u"1024.0GB"},
        {1099511627776ull, u"1099511627776B"},
        {18446744073709551615ull, u"18446744073709551615B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
}

// 0.999 gives 99, not 100: the fraction is truncated, not rounded.
TEST(PercentText, TruncatesTowardsZero)
{
    const struct {
        double fraction;
        std::u16string text;
    } cases[] = {{0.0, u"正在下载0%"}, {0.009, u"正在下载0%"}, {0.42, u"正在下载42%"},
                 {0.999, u"正在下载99%"}, {1.0, u"正在下载100%"}};
    for (const auto& c : cases)
        EXPECT_EQ(PercentText(u"正在下载", ProgressPercent(c.fraction)), c.text) << c.fraction;
}

// ProgramFiles(x86) wins when it is set; otherwise HOME plus /Games is used; with neither, the
// result is empty.
TEST(DefaultInstallFolder, ProgramFilesThenHomeThenNothing)
{
    {
        EnvOverride pf("ProgramFiles(x86)", std::string("/opt/Program Files (x86)"));
        EnvOverride home("HOME", std::string("/home/someone"));
        EXPECT_EQ(DefaultInstallFolder(), u"/opt/Program Files (x86)/pbe");
    }
    {
        EnvOverride pf("ProgramFiles(x86)", std::nullopt);
        EnvOverride home("HOME", std::string("/home/someone"));
        EXPECT_EQ(DefaultInstallFolder(), u"/home/someone/Games/pbe");
    }
    {
        EnvOverride pf("ProgramFiles(x86)", std::nullopt);
        EnvOverride home("HOME", std::nullopt);
        EXPECT_EQ(DefaultInstallFolder(), u"");
    }
    // The leaf goes after whatever the base ends with: a root gets two separators.
    EXPECT_EQ(WithFolderLeaf(u"/"), u"//pbe");
}

TEST(DiscardCreated, RemovesOnlyWhatTheInstallationCreated)
{
    TempDir temp;
    const std::string base = temp.Path() + "/user";
    fs::create_directories(base + "/old");
    std::ofstream(base + "/notes.txt") << "mine";
    std::ofstream(base + "/old/keep.bin") << "mine too";

    // The installation's own folders and files, plus one earlier file it replaced.
    const std::string install = base + "/a/b/pbe";
    // Lists the absent ancestors from the outermost down to the install folder itself.
    const std::vector<std::string> missing = MissingFolders(install);
    EXPECT_EQ(missing, (std::vector<std::string>{base + "/a", base + "/a/b", install}));
    fs::create_directories(install + "/talvik/config");
    std::ofstream(install + "/game.dat") << "x";
    std::ofstream(install + "/talvik/config/nodes.json") << "x";
    // keep.bin already existed, so overwriting it does not make it created; it is not in
    // created.files and must stay.
    std::ofstream(base + "/old/keep.bin") << "replaced by the job";
    std::ofstream(base + "/old/new.bin") << "new";

    CreatedPaths created;
    created.folders = missing;
    created.folders.push_back(install + "/talvik");
    created.folders.push_back(install + "/talvik/config");
    created.files = {install + "/game.dat", install + "/talvik/config/nodes.json",
                     base + "/old/new.bin"};
    // Removing the created files empties the created folders, so the whole of base/a goes.
    DiscardCreated(created);

    EXPECT_FALSE(fs::exists(base + "/a"));
    EXPECT_FALSE(fs::exists(base + "/old/new.bin"));
    EXPECT_TRUE(fs::exists(base + "/notes.txt"));
    EXPECT_TRUE(fs::exists(base + "/old/keep.bin"));

    // A created folder that now also holds something of the user's stays, with that file.
    fs::create_directories(install);
    std::ofstream(install + "/user.txt") << "mine";
    std::ofstream(install + "/game.dat") << "x";
    // install now holds user.txt, so install and its ancestors stay, and only the listed game.dat
    // is removed.
    DiscardCreated(created);
    EXPECT_TRUE(fs::exists(install + "/user.txt"));
    EXPECT_FALSE(fs::exists(install + "/game.dat"));

    // base already exists, so nothing is missing.
    EXPECT_TRUE(MissingFolders(base).empty());
}

}  // namespace
