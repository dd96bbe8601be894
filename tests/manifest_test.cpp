/*
 * Tests the manifest side of a package download: trimming a fetched version, the rule applied to
 * each listed file name, turning a manifest body into GameFileInfo records, and the listing calls
 * run against a LocalService that serves files published under a temp folder. ListGameFiles first
 * fetches /version/<id>.txt for every package and only then /<id>/<version>.json for each. It
 * parses each manifest and appends the entries to the caller's list and byte total. Every such
 * signed request is preceded by an unsigned server-time request to "/". The Listing fixture gives
 * each test its own JobRegistry, JobContext and two temp folders.
 */
#include "download/manifest.h"
#include "util/package_path.h"

#include <gtest/gtest.h>

#include "download/job_context.h"
#include "download_fixture.h"
#include "handlers/download_handler.h"

namespace {

using namespace engine_test;

// TrimVersion strips the C white-space set (space, \t, \n, \v, \f, \r) from the two ends, and an
// all-blank input becomes empty.
TEST(TrimVersion, RemovesCWhiteSpaceAtBothEndsOnly)
{
    EXPECT_EQ(TrimVersion("  7.1\r\n"), "7.1");
    // Only the ends are touched, so the space inside "7 .1" stays.
    EXPECT_EQ(TrimVersion("\t\v\f7 .1 \n"), "7 .1");
    EXPECT_EQ(TrimVersion("   "), "");
    EXPECT_EQ(TrimVersion(""), "");
    EXPECT_EQ(TrimVersion("\xc2\xa0" "7"), "\xc2\xa0" "7");  // no-break space is kept
}

// The rule the publisher applies as well, so every published name can be installed.
TEST(IsSafeManifestPath, RefusesWhatLeavesThePackageOrCannotBeAddressed)
{
    // Dots pass whenever they are not a whole part, and so do a leading dot, spaces, multi-byte
    // UTF-8 and the punctuation listed here.
    for (const char* path : {"a.bin", "data/sub dir/file a.bin", "a..b/c.", ".hidden/x", "x/..y",
                             "游戏/数据 1.bin", "a+b=c,d;e'f&g!h(i)~j"})
        EXPECT_TRUE(IsSafeManifestPath(path)) << path;
    // Each refused name is paired with the exact text PackagePathProblem gives for it, so
    // rewording a message, or changing which rule is checked first, shows up in this table.
    const struct {
        const char* path;
        const char* problem;
    } refused[] = {
        {"", "the name is empty"},
        {"/etc/passwd", "the name is absolute"},
        {"../x", "the name has an empty, \".\" or \"..\" part"},
        {"a/../../x", "the name has an empty, \".\" or \"..\" part"},
        {"a/./b", "the name has an empty, \".\" or \"..\" part"},
        {".", "the name has an empty, \".\" or \"..\" part"},
        {"a//b", "the name has an empty, \".\" or \"..\" part"},
        {"a/", "the name has an empty, \".\" or \"..\" part"},
        {"C:/x", "the name holds ':'"},
        {"a:b", "the name holds ':'"},
        {"a\\b", "the name holds '\\'"},
        {"\\\\srv\\x", "the name holds '\\'"},
        {"a%20b", "the name holds '%'"},
        {"a?b", "the name holds '?'"},
        {"a#b", "the name holds '#'"},
        {"a\tb", "the name holds a control character"},
        {"a\x7f", "the name holds a control character"},
        {"a\xff.bin", "the name is not UTF-8"},
        {"\xc0\xaf", "the name is not UTF-8"},          // overlong '/'
        {"\xed\xa0\x80", "the name is not UTF-8"},     // surrogate
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(IsSafeManifestPath(c.path)) << c.path;
        EXPECT_EQ(PackagePathProblem(c.path), c.problem) << c.path;
    }
}

// ParseFileList is all-or-nothing: one bad element empties the whole result instead of dropping
// that element. Bad elements include a non-object, a path or crc that is an array or object, a
// negative, non-numeric or over-64-bit file_size, and a refused path.
TEST(ParseFileList, UnusableManifestsGiveAnEmptyList)
{
    // The number 18446744073709551616 is 2^64, one past the largest size accepted in the next
    // test.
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
    // The id, folder and version are fixed here; only the body decides whether anything is
    // returned.
    for (const char* body : kBodies)
        EXPECT_TRUE(ParseFileList(5, u"/games", "7.1", body).empty()) << body;
}

// Scalars are converted rather than refused: a number or bool path or crc becomes its text, a
// fractional size is cut toward zero, a null or missing size gives 0, and unknown members at
// either level are ignored.
TEST(ParseFileList, ReadsEveryMemberInOrder)
{
    const std::string body = R"({"extra":1,"files":[
        {"path":"data/sub dir/file a.bin","file_size":100,"crc":"ab12","x":[]},
        {"path":"b","file_size":2.9},
        {"path":"c","crc":7,"file_size":18446744073709551615},
        {"path":12,"crc":true,"file_size":null}]})";
    // The package id, version and folder are copied into every entry, and the folder is stored as
    // UTF-8: the single UTF-16 unit 00E9 becomes two bytes.
    const std::vector<GameFileInfo> files = ParseFileList(25516, u"/g/\u00e9", "7.1", body);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].packageId, 25516);
    EXPECT_EQ(files[0].version, "7.1");
    EXPECT_EQ(files[0].localDir, "/g/\xc3\xa9");
    EXPECT_EQ(files[0].path, "data/sub dir/file a.bin");
    EXPECT_EQ(files[0].crc, "ab12");
    EXPECT_EQ(files[0].fileSize, 100u);
    // 2.9 is truncated to 2, not rounded to 3.
    EXPECT_EQ(files[1].fileSize, 2u);  // fraction cut
    EXPECT_EQ(files[1].crc, "");
    EXPECT_EQ(files[2].crc, "7");
    // 2^64 - 1 is still accepted as a size.
    EXPECT_EQ(files[2].fileSize, 18446744073709551615ull);
    EXPECT_EQ(files[3].path, "12");
    EXPECT_EQ(files[3].crc, "true");
    EXPECT_EQ(files[3].fileSize, 0u);
}

// A handler with a fixed package list, each package in its own sub-folder.
class PackagesHandler : public DownloadHandler {
public:
    // The install folder is handed to the base class as UTF-16, together with the Download type.
    PackagesHandler(std::int32_t gameId, const fs::path& dir, std::vector<std::int32_t> ids)
        : DownloadHandler(gameId, dir.u16string(), Download), m_ids(std::move(ids))
    {
    }
    std::vector<std::int32_t> GetPackageIds() override { return m_ids; }
    // Gives <install>/p<id>, for example <install>/p12 for id 12; the listing stores this as each
    // entry's localDir.
    std::u16string GetPackagePath(std::int32_t id) override
    {
        return m_installPath + u"/p" + fs::path(std::to_string(id)).u16string();
    }

private:
    std::vector<std::int32_t> m_ids;
};

// Each test gets a fresh registry with kGame registered and a context over that job, plus m_root,
// which holds what the LocalService serves, and m_install, the handler's install folder.
class Listing : public ::testing::Test {
protected:
    static constexpr std::int32_t kGame = 4100;
    std::shared_ptr<JobRegistry> m_registry = std::make_shared<JobRegistry>();
    // The job is registered here, so a Stop(kGame) on m_registry reaches m_job, as the preparing
    // test relies on.
    JobContext m_job{m_registry, m_registry->Register(kGame, nullptr, nullptr),
                     std::make_shared<CreatedPathRecord>()};
    TempDir m_root;
    TempDir m_install;
};

TEST_F(Listing, OneFailedManifestBuildsNoListAndTheNextAttemptListsAllAgain)
{
    Publish(m_root.Path(), 11, "1.0", {{"a.bin", "aaa"}});
    Publish(m_root.Path(), 12, "2.0", {{"b/c d.bin", "bbbb"}});
    Publish(m_root.Path(), 13, "3.0", {{"e.bin", "eeeee"}});
    // In this run the first request for /12/2.0.json fails and the repeat succeeds, as the second
    // listing below shows.
    LocalService service(m_root.Path(), {"/12/2.0.json"});
    ASSERT_TRUE(service.Running());
    PackagesHandler handler(kGame, m_install.Path(), {11, 12, 13});

    std::vector<GameFileInfo> list;
    std::uint64_t total = 0;
    bool noPackages = true;
    // One failed manifest gives Failed with an empty list and zero total, although 11 and 13
    // parsed. noPackages is cleared because there were packages.
    EXPECT_EQ(ListGameFiles(handler, m_job, nullptr, nullptr, list, total, noPackages), Failed);
    EXPECT_FALSE(noPackages);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(service.CountRequests(".json"), 3u);  // a failed package does not stop the loop

    // The retry lists all three packages again from scratch: sizes 3 + 4 + 5 give a total of 12,
    // and each version file has now been fetched twice.
    EXPECT_EQ(ListGameFiles(handler, m_job, nullptr, nullptr, list, total, noPackages), 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(total, 12u);
    EXPECT_EQ(service.CountRequests("/version/11.txt"), 2u);
    EXPECT_EQ(service.CountRequests("/12/2.0.json"), 2u);
    EXPECT_EQ(list[1].packageId, 12);
    EXPECT_EQ(list[1].version, "2.0");
    EXPECT_EQ(list[1].path, "b/c d.bin");
    // localDir is the handler's per-package folder, here p12, not the install folder itself.
    EXPECT_EQ(list[1].localDir, (m_install.Path() / "p12").string());
    // Signed requests carry the referer and user agent; server-time requests carry neither.
    std::size_t signedRequests = 0;
    for (const Json::Value& r : service.Requests()) {
        // Server-time requests are the ones made to the bare path "/".
        const bool timeRequest = r["path"].asString() == "/";
        signedRequests += !timeRequest;
        EXPECT_EQ(r["referer"].asString(), timeRequest ? "" : "quillane.example") << r["path"];
        EXPECT_EQ(r["user_agent"].asString(),
                  timeRequest ? "" : "talvik.exe/6.0 talvikproxy.exe/1.0");
    }
    // Each listing makes 3 version and 3 manifest requests, so the two listings make 12 signed
    // requests.
    EXPECT_EQ(signedRequests, 12u);
    EXPECT_EQ(service.Requests().size(), 2 * signedRequests);  // a time request before each
}

// Every version is fetched before any manifest, so the unpublished id 99 fails the listing with no
// .json request at all.
TEST_F(Listing, VersionFailureStopsBeforeAnyManifestAndRetriesKeepTheirList)
{
    Publish(m_root.Path(), 11, "1.0", {{"a.bin", "aaa"}});
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    PackagesHandler handler(kGame, m_install.Path(), {11, 99});  // 99 is not published
    std::vector<GameFileInfo> list;
    std::uint64_t total = 0;
    bool noPackages = false;
    EXPECT_EQ(ListGameFiles(handler, m_job, nullptr, nullptr, list, total, noPackages), Failed);
    EXPECT_EQ(service.CountRequests("/version/99.txt"), 1u);
    EXPECT_EQ(service.CountRequests(".json"), 0u);

    // A retry keeps the files left from its earlier listing.
    PackagesHandler one(kGame, m_install.Path(), {11});
    GameFileInfo left;
    left.path = "left.bin";
    left.fileSize = 7;
    list = {left};
    total = 70;
    // Called with a non-empty list, a successful listing leaves list and total as they were: a.bin
    // is not appended and 70 stays 70. The manifest is still fetched once.
    EXPECT_EQ(ListGameFiles(one, m_job, nullptr, nullptr, list, total, noPackages), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, "left.bin");
    EXPECT_EQ(total, 70u);
    EXPECT_EQ(service.CountRequests("/11/1.0.json"), 1u);
}

// With no package ids the call returns 0, sets noPackages and sends nothing, not even a time
// request.
TEST_F(Listing, NoPackagesMakesNoRequest)
{
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    PackagesHandler handler(kGame, m_install.Path(), {});
    std::vector<GameFileInfo> list;
    std::uint64_t total = 0;
    bool noPackages = false;
    EXPECT_EQ(ListGameFiles(handler, m_job, nullptr, nullptr, list, total, noPackages), 0);
    EXPECT_TRUE(noPackages);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(service.Requests().empty());
}

// FetchVersion trims the served "  7.1\r\n" to "7.1" and leaves code at 0. FetchFileList turns an
// empty files array, an escaping path or a negative size into an empty vector with code set to
// Failed.
TEST_F(Listing, UnusableManifestFromTheServiceFailsWithCode3)
{
    for (const char* manifest : {R"({"files":[]})", R"({"files":[{"path":"../x","file_size":1}]})",
                                 R"({"files":[{"path":"a","file_size":-1}]})"}) {
        WriteFile(m_root.Path() / "version" / "21.txt", "  7.1\r\n");
        WriteFile(m_root.Path() / "21" / "7.1.json", manifest);
        // Each loop round starts its own service after rewriting both files, so no round sees an
        // earlier manifest.
        LocalService service(m_root.Path());
        ASSERT_TRUE(service.Running());
        std::int32_t code = 0;
        EXPECT_EQ(FetchVersion(21, service.Url(), code), "7.1");
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(FetchFileList(21, u"/x", "7.1", service.Url(), code).empty()) << manifest;
        EXPECT_EQ(code, Failed);
    }
}

// Each failed fetch writes one debug message. The version message carries the URL and the HTTP
// error in brackets, while the manifest message is a fixed text.
TEST_F(Listing, FetchFailureMessages)
{
    WriteFile(m_root.Path() / "21" / "7.1.json", "{}");
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    DebugLogCapture log;
    std::int32_t code = 0;
    EXPECT_EQ(FetchVersion(21, service.Url(), code), "");  // no version file: 404
    EXPECT_TRUE(FetchFileList(21, u"/x", "7.1", service.Url(), code).empty());
    const std::vector<std::string> messages = log.Messages();
    ASSERT_EQ(messages.size(), 2u);
    // Only the start and the end of the first message are compared, so the part between the
    // service URL and /version/21.txt may vary.
    const std::string prefix = "下载游戏[21]失败, 获取接口数据失败：" + service.Url() + "/";
    EXPECT_EQ(messages[0].compare(0, prefix.size(), prefix), 0) << messages[0];
    const std::string tail = "/version/21.txt，错误信息：[404:Not Found]";
    EXPECT_EQ(messages[0].compare(messages[0].size() - tail.size(), tail.size(), tail), 0)
        << messages[0];
    EXPECT_EQ(messages[1], "下载游戏[21]失败，无法解析游戏文件的CRC和路径配置数据");
}

// PrepareDownloadList reports Preparing progress once per entry as a fraction of the entry count,
// and stops with Cancelled when the job is stopped while it runs.
TEST_F(Listing, PreparingReportsAndStopWhilePreparing)
{
    struct Seen {
        std::vector<double> prepare;
        bool stopAfterFirst = false;
        JobRegistry* registry = nullptr;
    } seen;
    auto onProgress = [](void* user, const GameDownloadProgressInfo& info) {
        auto* s = static_cast<Seen*>(user);
        ASSERT_EQ(info.status, Preparing);
        EXPECT_EQ(info.gameId, kGame);
        s->prepare.push_back(info.prepareProgress);
        if (s->stopAfterFirst && s->prepare.size() == 2)
            s->registry->Stop(kGame);
    };
    std::vector<GameFileInfo> joined(4);
    std::int32_t code = 0;
    // Four entries give steps of 0.25, 0.5, 0.75 and 1.0.
    EXPECT_EQ(PrepareDownloadList(m_job, joined, onProgress, &seen, code).size(), 4u);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen.prepare, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));

    seen = Seen{};
    seen.stopAfterFirst = true;
    seen.registry = m_registry.get();
    // This placeholder makes the size reach 2 on the first report, so the stop is requested right
    // after the 0.25 step.
    seen.prepare.push_back(0.0);
    // A stopped preparation returns an empty vector rather than the entries handled so far.
    EXPECT_TRUE(PrepareDownloadList(m_job, joined, onProgress, &seen, code).empty());
    EXPECT_EQ(code, Cancelled);
}

}  // namespace
