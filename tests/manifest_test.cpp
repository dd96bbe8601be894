#include "download/manifest.h"

#include <gtest/gtest.h>

namespace {

TEST(TrimVersion, RemovesCWhiteSpaceAtBothEndsOnly)
{
    EXPECT_EQ(TrimVersion("  7.1\r\n"), "7.1");
    EXPECT_EQ(TrimVersion("\t\v\f7 .1 \n"), "7 .1");
    EXPECT_EQ(TrimVersion("   "), "");
    EXPECT_EQ(TrimVersion(""), "");
    EXPECT_EQ(TrimVersion("\xc2\xa0" "7"), "\xc2\xa0" "7");  // no-break space is kept
}

TEST(IsSafeManifestPath, RejectsEverythingThatLeavesThePackageFolder)
{
    for (const char* path : {"a.bin", "data/sub dir/file a.bin", "a..b/c.", ".hidden/x", "x/..y"})
        EXPECT_TRUE(IsSafeManifestPath(path)) << path;
    for (const char* path : {"", "/etc/passwd", "../x", "a/../../x", "a/./b", ".", "..",
                             "a//b", "a/", "C:/x", "C:x", "a:b", "a\\b", "\\\\srv\\x"})
        EXPECT_FALSE(IsSafeManifestPath(path)) << path;
}

TEST(ParseFileList, UnusableManifestsGiveAnEmptyList)
{
    const char* kBodies[] = {
        "",
        "not json",
        "[]",
        R"("files")",
        R"({})",
        R"({"files":[]})",
        R"({"files":{}})",
        R"({"files":null})",
        R"({"files":"a"})",
        R"({"files":[{"path":"a","file_size":1},7]})",
        R"({"files":[{"path":"a"},"b"]})",
        R"({"files":[{"path":"a"},[]]})",
        R"({"files":[{"path":["a"]}]})",
        R"({"files":[{"path":{"a":1}}]})",
        R"({"files":[{"path":"a","crc":[]}]})",
        R"({"files":[{"path":"a","crc":{}}]})",
        R"({"files":[{"path":"a","file_size":-1}]})",
        R"({"files":[{"path":"a","file_size":-0.5}]})",
        R"({"files":[{"path":"a","file_size":"12"}]})",
        R"({"files":[{"path":"a","file_size":[1]}]})",
        R"({"files":[{"path":"a","file_size":{}}]})",
        R"({"files":[{"path":"a","file_size":18446744073709551616}]})",
        R"({"files":[null]})",  // a null element has no path
        R"({"files":[{"path":"ok"},{"path":"../escape"}]})",
        R"({"files":[{"path":"/abs"}]})",
        R"({"files":[{"path":"d:\\x"}]})",
    };
    for (const char* body : kBodies)
        EXPECT_TRUE(ParseFileList(5, u"/games", "7.1", body).empty()) << body;
}

TEST(ParseFileList, ReadsEveryMemberInOrder)
{
    const std::string body = R"({"extra":1,"files":[
        {"path":"data/sub dir/file a.bin","file_size":100,"crc":"ab12","x":[]},
        {"path":"b","file_size":2.9},
        {"path":"c","crc":7,"file_size":18446744073709551615},
        {"path":12,"crc":true,"file_size":null}]})";
    const std::vector<GameFileInfo> files = ParseFileList(25516, u"/g/\u00e9", "7.1", body);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].packageId, 25516);
    EXPECT_EQ(files[0].version, "7.1");
    EXPECT_EQ(files[0].localDir, "/g/\xc3\xa9");
    EXPECT_EQ(files[0].path, "data/sub dir/file a.bin");
    EXPECT_EQ(files[0].crc, "ab12");
    EXPECT_EQ(files[0].fileSize, 100u);
    EXPECT_EQ(files[1].fileSize, 2u);  // fraction cut
    EXPECT_EQ(files[1].crc, "");
    EXPECT_EQ(files[2].crc, "7");
    EXPECT_EQ(files[2].fileSize, 18446744073709551615ull);
    EXPECT_EQ(files[3].path, "12");
    EXPECT_EQ(files[3].crc, "true");
    EXPECT_EQ(files[3].fileSize, 0u);
}

}  // namespace
