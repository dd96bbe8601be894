// Faults injected into real downloads: the engine against quillane-service with its fault
// knobs, on real files and folders. Each case checks how the job ends, that every file under
// its final name is whole, and that nothing beside the install folder changed.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "download/download_manager.h"
#include "download/job_sleep.h"
#include "fault_fixture.h"
#include "net/network_service.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/udp_sink.h"

namespace {

using namespace fault_test;

test_support::UdpSink* g_sink = nullptr;

// The retry waits (3 x 1000 ms, the 1000 ms polls) become a few milliseconds.
void FastSleep(int milliseconds) { usleep(milliseconds * 2); }

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment(&FastSleep, &g_sink));

CTalvikGameDownloadManager* Manager() { return CTalvikGameDownloadManager::GetInstance(); }

// One job of the manager and its reports. With retryOnFailed, each Failed is answered with
// RetryDownload, as a user would press the retry button.
class Job {
public:
    Job(std::int32_t gameId, const fs::path& install, bool retryOnFailed = false)
        : m_gameId(gameId), m_retryOnFailed(retryOnFailed)
    {
        if (retryOnFailed) {
            m_reports.onReport = [](const GameDownloadProgressInfo& info) {
                if (info.status == Failed)
                    Manager()->RetryDownload(info.gameId);
            };
        }
        const std::u16string folder = install.u16string();
        m_started = Manager()->StartDownload(gameId, folder.c_str(),
                                             &test_support::ProgressRecorder::OnProgress, nullptr,
                                             &m_reports);
    }
    ~Job()
    {
        Manager()->StopDownload(m_gameId);
        WaitGone();
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    bool Started() const { return m_started; }

    // The first final status since the last stop, or Failed once the job waits after its
    // retries; 0 on time-out.
    std::int32_t WaitEnd(int seconds = 120)
    {
        std::int32_t end = 0;
        m_reports.WaitUntil(
            [&](const std::vector<GameDownloadProgressInfo>& reports) {
                for (std::size_t i = m_endFrom; i < reports.size(); ++i) {
                    const std::int32_t s = reports[i].status;
                    if (s == Completed || s == Cancelled || s == NothingToDownload ||
                        s == HandlerFailed || (s == Failed && !m_retryOnFailed)) {
                        end = s;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(seconds));
        return end;
    }
    // Stops a job that waits after Failed; the status it ends with.
    std::int32_t StopAndWait()
    {
        m_endFrom = m_reports.Reports().size();
        Manager()->StopDownload(m_gameId);
        const std::int32_t end = WaitEnd(30);
        WaitGone();
        return end;
    }
    int FailedReports() const { return static_cast<int>(m_reports.Count(Failed)); }
    void WaitGone()
    {
        EXPECT_TRUE(WaitJobsEnded(m_gameId)) << m_gameId;
    }

private:
    const std::int32_t m_gameId;
    const bool m_retryOnFailed;
    bool m_started = false;
    std::size_t m_endFrom = 0;  // reports before this index belong to an earlier wait
    test_support::ProgressRecorder m_reports;
};

using Files = std::vector<std::pair<std::string, std::string>>;

Files MakeFiles(std::mt19937& random, int count, std::size_t minSize, std::size_t maxSize)
{
    Files files;
    std::uniform_int_distribution<std::size_t> size(minSize, maxSize);
    for (int i = 0; i < count; ++i)
        files.emplace_back("data/part " + std::to_string(i) + ".bin", Bytes(size(random), random()));
    return files;
}

class Fault : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_seed = FaultSeed();
        m_random.seed(m_seed);
        RecordProperty("seed", static_cast<int>(m_seed));
    }
    void TearDown() override { CTalvikNetworkService::SetDownloadLowSpeedTime(0); }

    // The file part of a manifest path as the service sees it in an address.
    static std::string Suffix(const std::string& path)
    {
        std::string escaped;
        for (char c : path)
            escaped += c == ' ' ? std::string("%20") : std::string(1, c);
        return "/" + escaped;
    }

    unsigned m_seed = 0;
    std::mt19937 m_random;
    TempDir m_root;
    Site m_site;
};

TEST_F(Fault, ConnectionDroppedAtRandomBytesEndsWithWholeFiles)
{
    SCOPED_TRACE("seed " + std::to_string(m_seed));
    for (int round = 0; round < 3; ++round) {
        const std::int32_t game = 7201 + round;
        const Files files = MakeFiles(m_random, 5, 1, 2 << 20);
        Publish(m_root.Path(), game, "1.0", files);
        std::vector<std::string> knobs;
        for (const auto& [path, bytes] : files) {
            knobs.push_back("--drop-at-byte");
            knobs.push_back(std::to_string(m_random() % bytes.size()) + ":" + Suffix(path));
        }
        FaultService service(m_root.Path(), knobs);
        ASSERT_TRUE(service.Running());
        const fs::path install = m_site.Install() / std::to_string(game);
        Job job(game, install);
        ASSERT_TRUE(job.Started());
        EXPECT_EQ(job.WaitEnd(), Completed);
        const InstallCheck check = CheckInstall(install, files);
        EXPECT_EQ(check.whole, files.size()) << Describe(check);
        EXPECT_TRUE(check.leftovers.empty()) << Describe(check);
        for (const auto& [path, bytes] : files)
            EXPECT_EQ(service.Statuses(Suffix(path)).size(), 2u) << path << ": dropped once";
    }
    EXPECT_TRUE(m_site.OutsideUnchanged());
}

TEST_F(Fault, AShareOf503AnswersIsRetriedToTheEnd)
{
    SCOPED_TRACE("seed " + std::to_string(m_seed));
    const Files files = MakeFiles(m_random, 16, 1000, 200000);
    Publish(m_root.Path(), 7210, "1.0", files);
    FaultService service(m_root.Path(),
                         {"--fail-share", "25", "--seed", std::to_string(m_seed % 100000)});
    ASSERT_TRUE(service.Running());
    Job job(7210, m_site.Install(), /*retryOnFailed=*/true);
    ASSERT_TRUE(job.Started());
    EXPECT_EQ(job.WaitEnd(), Completed);
    const InstallCheck check = CheckInstall(m_site.Install(), files);
    EXPECT_EQ(check.whole, files.size()) << Describe(check);
    EXPECT_TRUE(check.leftovers.empty()) << Describe(check);
    const std::vector<int> statuses = service.Statuses("");
    const auto refused = std::count(statuses.begin(), statuses.end(), 503);
    EXPECT_GT(refused, 0);
    RecordProperty("refused", static_cast<int>(refused));
    RecordProperty("failed_reports", job.FailedReports());
    EXPECT_TRUE(m_site.OutsideUnchanged());
}

TEST_F(Fault, StalledBodyIsAbandonedByTheLowSpeedRuleAndFetchedAgain)
{
    CTalvikNetworkService::SetDownloadLowSpeedTime(1);
    const Files files = {{"a.bin", Bytes(300000, 1)}, {"stall.bin", Bytes(1 << 20, 2)}};
    Publish(m_root.Path(), 7220, "1.0", files);
    FaultService service(m_root.Path(), {"--stall", "/stall.bin"});
    ASSERT_TRUE(service.Running());
    const auto begin = std::chrono::steady_clock::now();
    Job job(7220, m_site.Install());
    ASSERT_TRUE(job.Started());
    EXPECT_EQ(job.WaitEnd(), Completed);
    // The abandoned transfer took at least the shortened low-speed time.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    const InstallCheck check = CheckInstall(m_site.Install(), files);
    EXPECT_EQ(check.whole, files.size()) << Describe(check);
    EXPECT_TRUE(check.leftovers.empty()) << Describe(check);
    // The stalled reply is logged once the service lets it go, at the latest when it stops.
    ASSERT_EQ(service.Stop(), 0);
    EXPECT_EQ(service.Statuses("/stall.bin").size(), 2u);
    EXPECT_TRUE(m_site.OutsideUnchanged());
}

// Faults that no retry cures: the job reports Failed after its automatic retries, keeps what
// it completed, leaves no part of a file, and ends Cancelled when stopped.
struct LastingFault {
    const char* name;
    std::vector<std::string> knobs;
};

class LastingFaults : public Fault, public ::testing::WithParamInterface<LastingFault> {};

TEST_P(LastingFaults, EndInFailedWithNothingHalfDone)
{
    // Listed in this order: the good file completes before the bad one fails.
    const Files files = {{"a.bin", Bytes(50000, 1)}, {"bad.bin", Bytes(70000, 2)}};
    Publish(m_root.Path(), 7230, "1.0", files);
    FaultService service(m_root.Path(), GetParam().knobs);
    ASSERT_TRUE(service.Running());
    Job job(7230, m_site.Install());
    ASSERT_TRUE(job.Started());
    ASSERT_EQ(job.WaitEnd(60), Failed);
    const InstallCheck check = CheckInstall(m_site.Install(), files);
    EXPECT_EQ(check.whole, 1u) << Describe(check);
    EXPECT_TRUE(check.broken.empty()) << Describe(check);
    EXPECT_TRUE(check.leftovers.empty()) << Describe(check);
    EXPECT_GE(service.Statuses("/bad.bin").size(), 11u) << "the first attempt and 10 retries";
    EXPECT_EQ(job.StopAndWait(), Cancelled);
    EXPECT_TRUE(m_site.OutsideUnchanged());
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, LastingFaults,
    ::testing::Values(LastingFault{"Loop", {"--redirect-loop", "/bad.bin"}},
                      LastingFault{"FileScheme", {"--redirect-scheme", "/bad.bin"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fault, VersionBodyOfMegabytesFailsTheListing)
{
    Publish(m_root.Path(), 7240, "1.0", {{"a.bin", "a"}});
    WriteFile(m_root.Path() / "version" / "7240.txt", "  1." + std::string(4 << 20, '7') + "\r\n");
    FaultService service(m_root.Path(), {});
    ASSERT_TRUE(service.Running());
    Job job(7240, m_site.Install());
    ASSERT_TRUE(job.Started());
    EXPECT_EQ(job.WaitEnd(), Failed);
    EXPECT_TRUE(Snapshot(m_site.Install()).empty());
    EXPECT_EQ(service.Statuses("/7240.txt").size(), 11u);
    EXPECT_EQ(job.StopAndWait(), Cancelled);
    EXPECT_TRUE(m_site.OutsideUnchanged());
}

TEST_F(Fault, HostileManifestPathsWriteNothing)
{
    // Each manifest lists a harmless file and one path that would leave the install folder.
    const std::vector<std::string> hostile = {
        "../sibling/escape.bin", "../../escape.bin", "/tmp/quillane-escape.bin",
        "data/../../sibling/escape.bin", "..", "./a.bin", "data//a.bin", "C:\\escape.bin",
        "..\\sibling\\escape.bin", "data/", "", "sub/./../../x.bin"};
    FaultService service(m_root.Path(), {});
    ASSERT_TRUE(service.Running());
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE("path \"" + hostile[i] + "\"");
        const std::int32_t game = 7250 + static_cast<std::int32_t>(i);
        Publish(m_root.Path(), game, "1.0", {{"a.bin", "harmless"}});
        Json::Value manifest;
        Json::Value good;
        good["path"] = "a.bin";
        good["file_size"] = 8;
        good["crc"] = "0";
        Json::Value bad = good;
        bad["path"] = hostile[i];
        manifest["files"].append(good);
        manifest["files"].append(bad);
        WriteFile(m_root.Path() / std::to_string(game) / "1.0.json",
                  Json::writeString(Json::StreamWriterBuilder(), manifest));
        Job job(game, m_site.Install());
        ASSERT_TRUE(job.Started());
        EXPECT_EQ(job.WaitEnd(), Failed);
        EXPECT_EQ(job.StopAndWait(), Cancelled);
        EXPECT_TRUE(Snapshot(m_site.Install()).empty());
    }
    EXPECT_FALSE(fs::exists("/tmp/quillane-escape.bin"));
    EXPECT_TRUE(m_site.OutsideUnchanged());
}

// A disk that fills up: a 1 MiB tmpfs where mounting is allowed, and always a 1 MiB file-size
// limit, which fails the write the same way without privileges.
TEST_F(Fault, FullDiskFailsTheFileThatDoesNotFitAndKeepsTheOthers)
{
    const Files files = {{"small.bin", Bytes(200000, 1)}, {"big.bin", Bytes(3 << 20, 2)},
                         {"after.bin", Bytes(1000, 3)}};
    Publish(m_root.Path(), 7270, "1.0", files);
    FaultService service(m_root.Path(), {});
    ASSERT_TRUE(service.Running());
    int methods = 0;
    for (const std::string method : {"tmpfs", "file size limit"}) {
        SCOPED_TRACE(method);
        const fs::path install = m_site.Install() / method;
        fs::create_directories(install);
        std::optional<TmpfsMount> disk;
        std::optional<FileSizeLimit> limit;
        if (method == "tmpfs") {
            disk.emplace(install, "size=1m");
            if (!disk->Mounted())
                continue;  // not allowed here; the limit below covers the case
        }
        ++methods;
        std::string end;
        {
            if (method != "tmpfs") {
                limit.emplace(1 << 20);
                ASSERT_TRUE(limit->Set());
            }
            Job job(7270, install);
            ASSERT_TRUE(job.Started());
            EXPECT_EQ(job.WaitEnd(), Failed);
            limit.reset();
            const InstallCheck check = CheckInstall(install, files);
            EXPECT_EQ(check.whole, 1u) << Describe(check);
            EXPECT_EQ(check.missing, 2u) << Describe(check);
            EXPECT_TRUE(check.leftovers.empty()) << Describe(check);
            EXPECT_EQ(job.StopAndWait(), Cancelled);
        }
        disk.reset();
        fs::remove_all(install);
    }
    EXPECT_GE(methods, 1);
    RecordProperty("methods", methods);
    EXPECT_TRUE(m_site.OutsideUnchanged());
}

// A folder the installer cannot write to: a read-only tmpfs where mounting is allowed, else
// permissions (which bind everyone but root), else the immutable attribute (which binds root).
TEST_F(Fault, ReadOnlyInstallFolderFailsWithoutWriting)
{
    TmpfsMount disk(m_site.Install(), "size=4m");
    std::optional<ImmutableFolder> immutable;
    if (disk.Mounted()) {
        ASSERT_TRUE(disk.MakeReadOnly());
    } else if (geteuid() != 0) {
        fs::permissions(m_site.Install(), fs::perms::owner_read | fs::perms::owner_exec);
    } else {
        immutable.emplace(m_site.Install());
        ASSERT_TRUE(immutable->Set()) << "no way to make a read-only folder here: mount, "
                                         "permissions and the immutable attribute all failed";
    }
    const Files files = {{"a.bin", Bytes(1000, 1)}, {"sub/b.bin", Bytes(2000, 2)}};
    Publish(m_root.Path(), 7280, "1.0", files);
    FaultService service(m_root.Path(), {});
    ASSERT_TRUE(service.Running());
    Job job(7280, m_site.Install());
    ASSERT_TRUE(job.Started());
    EXPECT_EQ(job.WaitEnd(), Failed);
    EXPECT_TRUE(Snapshot(m_site.Install()).empty());
    EXPECT_EQ(job.StopAndWait(), Cancelled);
    immutable.reset();
    std::error_code ec;
    fs::permissions(m_site.Install(), fs::perms::owner_all, ec);
    EXPECT_TRUE(m_site.OutsideUnchanged());
}

}  // namespace
