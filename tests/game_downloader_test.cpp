/*
 * Exercises GameDownloader against a local service that serves packages published under a
 * temporary root: address paths, a failed file and the resume that follows, size checks, a stop in
 * the middle of a file, zero-byte files, removal of stale transfer files and the logged failure
 * messages. The Transfer fixture makes the job's sleep a 2 ms wait in SetUp and restores the
 * default in TearDown. It also gives each test a JobContext registered for kGame in a JobRegistry
 * of its own. Run takes its retry budget by reference, and the tests read it back afterwards
 * together with DoneSize, Files and FailedUrl.
 */
#include "download/game_downloader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "download/job_context.h"
#include "download/job_sleep.h"
#include "download_fixture.h"
#include "tests/support/progress_recorder.h"

namespace {

using namespace engine_test;

// LocalFileName joins localDir and path with one '/'. AddressPath is '/' packageId '/' version '/'
// path with each blank written as %20, so 25516, 7.1 and 'data/sub dir/file a.bin' give
// /25516/7.1/data/sub%20dir/file%20a.bin.
TEST(GameDownloaderNames, LocalNameAndAddressPath)
{
    GameFileInfo file;
    file.packageId = 25516;
    file.version = "7.1";
    file.localDir = "/games/PBE";
    file.path = "data/sub dir/file a.bin";
    EXPECT_EQ(LocalFileName(file), "/games/PBE/data/sub dir/file a.bin");
    EXPECT_EQ(AddressPath(file), "/25516/7.1/data/sub%20dir/file%20a.bin");
    file.path = "a+b%c#d.bin";
    EXPECT_EQ(AddressPath(file), "/25516/7.1/a+b%c#d.bin");  // only blanks are escaped
}

using test_support::ProgressRecorder;
using Speed = ProgressRecorder::Speed;

// The requested delay is ignored, so each retry wait in these tests lasts 2 ms.
void FastSleep(int) { usleep(2000); }

class Transfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed before the job is made, so the job's waits go through FastSleep from the
        // start.
        SetJobSleepFunction(&FastSleep);
        m_job = NewJob();
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order: the job is released first, then the default sleep
        // function is restored.
        m_job.reset();
        SetJobSleepFunction(nullptr);
    }
    // A job of its own in a registry of its own, as the manager makes one for a start.
    std::unique_ptr<JobContext> NewJob()
    {
        // Stopping kGame first ends the previous registration, so a second call (as in the
        // long-name test) gives a new job rather than the earlier one.
        m_registry->Stop(kGame);
        return std::make_unique<JobContext>(m_registry, m_registry->Register(kGame, nullptr, nullptr),
                                            m_created);
    }
    JobContext& Job() { return *m_job; }
    // Every entry uses package 31, version 1.0, which is where the tests publish, and lands under
    // m_install. size is the manifest size that the downloader compares with what it receives; 0
    // skips that check.
    GameFileInfo Entry(const std::string& path, std::uint64_t size) const
    {
        GameFileInfo f;
        f.packageId = 31;
        f.version = "1.0";
        f.localDir = m_install.Path().string();
        f.path = path;
        f.fileSize = size;
        return f;
    }
    // Files of the install folder (names relative to it), temporary files included.
    std::vector<std::string> InstalledFiles() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(m_install.Path()))
            if (e.is_regular_file())
                names.push_back(fs::relative(e.path(), m_install.Path()).string());
        // Sorted so that comparisons do not depend on the order in which the directory is
        // iterated.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The id the job is registered under. Failures raised by the job itself log 4200, while the
    // folder-creation failure logs the entry's packageId, 31.
    static constexpr std::int32_t kGame = 4200;
    std::shared_ptr<JobRegistry> m_registry = std::make_shared<JobRegistry>();
    std::shared_ptr<CreatedPathRecord> m_created = std::make_shared<CreatedPathRecord>();
    std::unique_ptr<JobContext> m_job;
    TempDir m_root;
    TempDir m_install;
};

TEST_F(Transfer, SecondOfThreeFailsThenTheNextAttemptStartsFromTheCompletedBytes)
{
    // The sizes add up to 100 + 200 + 300 = 600, which is the total given to both attempts.
    const std::string a = Bytes(100, 1), b = Bytes(200, 2), c = Bytes(300, 3);
    Publish(m_root.Path(), 31, "1.0", {{"a.bin", a}, {"sub dir/b.bin", b}, {"c.bin", c}});
    // The listed path fails during attempt1 but is served during attempt2 below, so one service
    // covers both the failure and the resume.
    LocalService service(m_root.Path(), {"/b.bin"});
    ASSERT_TRUE(service.Running());
    // An older copy under the final name shows whether a failed transfer overwrites or truncates
    // an existing file.
    WriteFile(m_install.Path() / "sub dir" / "b.bin", "older copy");

    const std::vector<GameFileInfo> list = {Entry("a.bin", 100), Entry("sub dir/b.bin", 200),
                                            Entry("c.bin", 300)};
    ProgressRecorder first;
    // The same variable is passed to both attempts, so attempt2 starts with whatever attempt1 left
    // in it.
    std::int32_t retries = 5;
    GameDownloader attempt1(Job(), service.Url(), list);
    attempt1.SetTotalSize(600);
    // The callbacks are static members of ProgressRecorder, and the recorder is passed as their
    // context pointer.
    attempt1.SetCallbacks(&ProgressRecorder::OnProgress, &ProgressRecorder::OnSpeed, &first);
    EXPECT_FALSE(attempt1.Run(retries));
    attempt1.Stop();
    EXPECT_EQ(retries, 0);  // reset by the completed first file
    EXPECT_EQ(attempt1.DoneSize(), 100u);
    // Holds the entries not yet finished, in their original order, ready to hand to a new
    // downloader.
    const std::vector<GameFileInfo> left = attempt1.Files();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].path, "sub dir/b.bin");
    EXPECT_EQ(left[1].path, "c.bin");
    // FailedUrl carries the escaped address of the file that failed.
    EXPECT_NE(attempt1.FailedUrl().find("/31/1.0/sub%20dir/b.bin"), std::string::npos);
    const std::vector<GameDownloadProgressInfo> firstReports = first.Reports();
    ASSERT_FALSE(firstReports.empty());
    EXPECT_EQ(firstReports.back().downloadedSize, 100u);  // fallback to the completed files
    EXPECT_EQ(firstReports.back().totalSize, 600u);
    // The failed transfer left the earlier file alone and no temporary file behind.
    EXPECT_EQ(ReadFile(m_install.Path() / "sub dir" / "b.bin"), "older copy");
    EXPECT_EQ(InstalledFiles(), (std::vector<std::string>{"a.bin", "sub dir/b.bin"}));

    ProgressRecorder second;
    // attempt2 is given only the two remaining entries and the total of 600, yet every report must
    // be at least 100 and the last exactly 600: the 100 bytes of a.bin count as already done.
    GameDownloader attempt2(Job(), service.Url(), left);
    attempt2.SetTotalSize(600);
    // No speed callback is passed; a null one is accepted.
    attempt2.SetCallbacks(&ProgressRecorder::OnProgress, nullptr, &second);
    EXPECT_TRUE(attempt2.Run(retries));
    attempt2.Stop();
    EXPECT_EQ(attempt2.DoneSize(), 600u);
    EXPECT_TRUE(attempt2.Files().empty());
    EXPECT_TRUE(attempt2.FailedUrl().empty());
    const std::vector<GameDownloadProgressInfo> secondReports = second.Reports();
    ASSERT_FALSE(secondReports.empty());
    for (const auto& p : secondReports) {
        EXPECT_GE(p.downloadedSize, 100u);
        EXPECT_EQ(p.totalSize, 600u);
        // progress is downloadedSize / totalSize, for example 300 of 600 gives 0.5.
        EXPECT_DOUBLE_EQ(p.progress, p.downloadedSize / 600.0);
    }
    EXPECT_EQ(secondReports.back().downloadedSize, 600u);
    EXPECT_EQ(ReadFile(m_install.Path() / "a.bin"), a);
    EXPECT_EQ(ReadFile(m_install.Path() / "sub dir" / "b.bin"), b);
    EXPECT_EQ(ReadFile(m_install.Path() / "c.bin"), c);
    EXPECT_EQ(InstalledFiles(), (std::vector<std::string>{"a.bin", "c.bin", "sub dir/b.bin"}));
}

TEST_F(Transfer, ReceivedSizeDifferentFromTheManifestFailsTheFile)
{
    Publish(m_root.Path(), 31, "1.0", {{"a.bin", Bytes(100, 1)}});
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    WriteFile(m_install.Path() / "a.bin", "kept");
    // One claim below and one above the 100 bytes served. Both must fail, keep the entry in
    // Files() and leave the kept copy alone.
    for (std::uint64_t claimed : {99u, 150u}) {
        // A zero budget means each downloader makes a single attempt.
        std::int32_t retries = 0;
        GameDownloader d(Job(), service.Url(), {Entry("a.bin", claimed)});
        EXPECT_FALSE(d.Run(retries)) << claimed;
        EXPECT_FALSE(d.FailedUrl().empty());
        EXPECT_EQ(d.Files().size(), 1u);
    }
    EXPECT_EQ(InstalledFiles(), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(ReadFile(m_install.Path() / "a.bin"), "kept");
    // Size 0 in the manifest is not checked.
    std::int32_t retries = 0;
    GameDownloader d(Job(), service.Url(), {Entry("a.bin", 0)});
    // With the check skipped, the 100 served bytes replace the kept copy.
    EXPECT_TRUE(d.Run(retries));
    EXPECT_EQ(ReadFile(m_install.Path() / "a.bin"), Bytes(100, 1));
}

TEST_F(Transfer, StopDuringALargeFileAbortsAndLeavesNoPartialFile)
{
    // 64 MiB, so the stop at just over 1 MiB falls well inside the file.
    Publish(m_root.Path(), 31, "1.0", {{"big.bin", Bytes(64 << 20, 9)}});
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    ProgressRecorder reports;
    // The stop is issued from inside the progress callback, through the shared registry, for the
    // game named in the report, once more than 1 MiB has arrived.
    reports.onReport = [registry = m_registry.get()](const GameDownloadProgressInfo& info) {
        if (info.downloadedSize > (1u << 20))
            registry->Stop(info.gameId);
    };
    std::int32_t retries = 3;
    GameDownloader d(Job(), service.Url(), {Entry("big.bin", 64 << 20)});
    d.SetCallbacks(&ProgressRecorder::OnProgress, &ProgressRecorder::OnSpeed, &reports);
    EXPECT_FALSE(d.Run(retries));
    d.Stop();
    // A stop does not spend any retries.
    EXPECT_EQ(retries, 3);
    // The file was not completed, so nothing counts as done.
    EXPECT_EQ(d.DoneSize(), 0u);
    EXPECT_TRUE(InstalledFiles().empty());
    ASSERT_FALSE(reports.Reports().empty());
    EXPECT_LT(reports.Reports().back().downloadedSize, 64u << 20);
    ASSERT_FALSE(reports.Speeds().empty());
    // The final speed report is {0, -1}, the same pair the zero-byte test expects on every report.
    EXPECT_EQ(reports.Speeds().back(), (Speed{0, -1}));
}

TEST_F(Transfer, ZeroByteFilesStillGetSpeedReports)
{
    Publish(m_root.Path(), 31, "1.0", {{"empty.bin", ""}});
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    ProgressRecorder reports;
    std::int32_t retries = 0;
    GameDownloader d(Job(), service.Url(), {Entry("empty.bin", 0)});
    // Only the speed callback is set; the progress callback is null.
    d.SetCallbacks(nullptr, &ProgressRecorder::OnSpeed, &reports);
    EXPECT_TRUE(d.Run(retries));
    d.Stop();
    EXPECT_TRUE(fs::exists(m_install.Path() / "empty.bin"));
    const std::vector<Speed> speeds = reports.Speeds();
    ASSERT_GE(speeds.size(), 2u);  // the first report at start and the last one
    for (const Speed& s : speeds)
        EXPECT_EQ(s, (Speed{0, -1}));
}

// A name as long as a name may be (255 bytes) downloads: the transfer file's own name is short.
// Transfer files left by a killed run are removed the first time a job works in their folder,
// once per folder per job; nothing else there is touched.
TEST_F(Transfer, LongNamesDownloadAndStaleTransferFilesGoOncePerFolderPerJob)
{
    // 251 + 4 = 255 bytes, the longest name allowed.
    const std::string longName = std::string(251, 'n') + ".bin";
    ASSERT_EQ(longName.size(), 255u);
    Publish(m_root.Path(), 31, "1.0", {{longName, Bytes(300, 1)}, {"sub/b.bin", Bytes(20, 2)}});
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    // others match stale except for one detail each: a last character of 'g', a different name
    // pattern, or no leading dot. All of them must survive, so only the exact pattern is removed.
    const std::string stale = ".quillane-0123456789abcdef.part";
    const std::vector<std::string> others = {".quillane-0123456789abcdeg.part", ".b.bin.Ab12Cd",
                                             "quillane-0123456789abcdef.part"};
    WriteFile(m_install.Path() / stale, "left by a killed run");
    // The same stale name inside sub goes only once a job works in sub.
    WriteFile(m_install.Path() / "sub" / stale, "left by a killed run");
    for (const std::string& name : others)
        WriteFile(m_install.Path() / name, "not ours");

    std::int32_t retries = 0;
    // This downloader touches only the top folder, so only that folder is cleaned.
    GameDownloader first(Job(), service.Url(), {Entry(longName, 300)});
    EXPECT_TRUE(first.Run(retries));
    first.Stop();
    EXPECT_EQ(ReadFile(m_install.Path() / longName), Bytes(300, 1));
    EXPECT_FALSE(fs::exists(m_install.Path() / stale));
    EXPECT_TRUE(fs::exists(m_install.Path() / "sub" / stale));  // not yet visited
    for (const std::string& name : others)
        EXPECT_TRUE(fs::exists(m_install.Path() / name)) << name;

    // The same job in the same folder does not look again; the next job does.
    WriteFile(m_install.Path() / stale, "left again");
    // The first visit of this job to sub removes the stale file there. The re-created top-level
    // one stays, because this job has already cleaned the top folder.
    GameDownloader second(Job(), service.Url(), {Entry(longName, 300), Entry("sub/b.bin", 20)});
    EXPECT_TRUE(second.Run(retries));
    second.Stop();
    EXPECT_TRUE(fs::exists(m_install.Path() / stale));
    EXPECT_FALSE(fs::exists(m_install.Path() / "sub" / stale));
    // A new job cleans the top folder again.
    m_job = NewJob();
    GameDownloader third(Job(), service.Url(), {Entry(longName, 300)});
    EXPECT_TRUE(third.Run(retries));
    third.Stop();
    EXPECT_FALSE(fs::exists(m_install.Path() / stale));
    std::vector<std::string> expected = others;
    expected.push_back(longName);
    expected.push_back("sub/b.bin");
    std::sort(expected.begin(), expected.end());
    // What remains is the three unrelated files and the two downloads; both stale files are gone.
    EXPECT_EQ(InstalledFiles(), expected);
}

// Each failure ends the run with one exact message in the log and never the key; only a
// failed transfer names an address.
TEST_F(Transfer, FailuresLogTheirExactMessageAndOnlyATransferNamesAnAddress)
{
    Publish(m_root.Path(), 31, "1.0", {{"a b.bin", Bytes(10, 1)}, {"taken.bin", Bytes(10, 2)}});
    LocalService service(m_root.Path(), {"/a%20b.bin"});
    ASSERT_TRUE(service.Running());
    // A regular file named blocker makes it impossible to create the folder for blocker/x.bin.
    WriteFile(m_install.Path() / "blocker", "a file where a folder should be");
    // taken.bin is a folder that holds a file, so the downloaded file cannot take its name, and
    // that file's content must survive.
    WriteFile(m_install.Path() / "taken.bin" / "inside", "kept");
    // Built with a trailing '/', exactly as the expected message shows it.
    const std::string folder = m_install.Path().string() + "/blocker/";
    struct Case {
        const char* what;
        std::string server;
        std::vector<GameFileInfo> files;
        std::string message;  // "{url}" stands for the failed address
        const char* address;  // what the failed address ends with; null for none
    };
    // The first two cases fail on their arguments before any request is made, so no address is
    // recorded.
    const Case cases[] = {
        {"no server", "", {Entry("a.bin", 1)}, "下载游戏[4200]失败，参数错误", nullptr},
        {"no files", service.Url(), {}, "下载游戏[4200]失败，参数错误", nullptr},
        {"file where a folder should be", service.Url(), {Entry("blocker/x.bin", 1)},
         "下载游戏[31]失败，创建目录失败：" + folder, nullptr},
        {"server error", service.Url(), {Entry("a b.bin", 10)},
         "下载游戏[4200]失败, 下载文件失败：{url}，错误信息：[500:Internal Server Error]",
         "/31/1.0/a%20b.bin"},
        // Fetched whole, then it cannot take the place of a folder with something in it.
        {"folder where the file should be", service.Url(), {Entry("taken.bin", 10)},
         "下载游戏[4200]失败, 下载文件失败：{url}，错误信息：[21:Is a directory]",
         "/31/1.0/taken.bin"},
    };
    // The capture keeps every message, and the count must grow by exactly one per case.
    DebugLogCapture log;
    std::size_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::int32_t retries = 0;
        GameDownloader d(Job(), c.server, c.files);
        EXPECT_FALSE(d.Run(retries));
        if (c.address) {
            const std::string url = d.FailedUrl();
            ASSERT_GE(url.size(), std::strlen(c.address));
            EXPECT_EQ(url.substr(url.size() - std::strlen(c.address)), c.address) << url;
        } else {
            EXPECT_EQ(d.FailedUrl(), "");
        }
        std::string expected = c.message;
        // 5 is the length of "{url}".
        if (const std::size_t at = expected.find("{url}"); at != std::string::npos)
            expected.replace(at, 5, d.FailedUrl());
        const std::vector<std::string> messages = log.Messages();
        ASSERT_EQ(messages.size(), logged + 1);
        EXPECT_EQ(messages.back(), expected);
        EXPECT_EQ(messages.back().find(kKey), std::string::npos);
        logged = messages.size();
    }
    EXPECT_EQ(ReadFile(m_install.Path() / "taken.bin" / "inside"), "kept");
    // Only the files the test put there before the runs remain.
    EXPECT_EQ(InstalledFiles(), (std::vector<std::string>{"blocker", "taken.bin/inside"}));
}

}  // namespace
