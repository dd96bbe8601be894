/*
 * Integration tests for CTalvikGameDownloadManager that run real jobs against a LocalService
 * serving packages published into a temp folder. Each job's progress callbacks are collected by a
 * ProgressRecorder, and its begin/end events are read back from a UDP sink set up by the global
 * environment. TestSleep shortens every retry wait and can issue a stop from inside one, which
 * gives tests a deterministic point to interrupt a job. The Faults fixture swaps in a handler
 * factory and a thread-start function that throw on demand, controlled through the shared g_hooks
 * and g_threadStartFailures atomics. Every test's game ids are listed in Manage::TearDown, so a
 * job left by a failed test is stopped before the next test starts.
 */
#include "download/download_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "download/job_sleep.h"
#include "download/job_threads.h"
#include "download_fixture.h"
#include "handlers/handler_factory.h"
#include "net/network_service.h"
#include "report/udp_reporter.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/udp_sink.h"
#include "tests/support/wait.h"

namespace {

using namespace engine_test;
using test_support::WaitUntil;

// Filled in by EngineEnvironment; Events reads everything the manager has sent through it.
test_support::UdpSink* g_sink = nullptr;
// Because TestSleep exchanges it with 0, a set id stops only the next wait taken by any job.
std::atomic<std::int32_t> g_stopInSleep{0};  // game id a sleep stops, 0 for none
// Incremented after each wait returns, so a test can tell that a job is idling rather than
// working.
std::atomic<int> g_sleeps{0};                 // waits taken by any job so far

// 1000 ms become 2 ms; optionally stops a job from inside its wait.
void TestSleep(int milliseconds)
{
    // Clearing the id before stopping means only this one wait issues the stop; the job sees it
    // once the wait returns.
    if (const std::int32_t id = g_stopInSleep.exchange(0))
        CTalvikGameDownloadManager::GetInstance()->StopDownload(id);
    // usleep counts microseconds, so doubling the millisecond count gives the 500-fold shortening.
    usleep(milliseconds * 2);
    ++g_sleeps;
}

// The manager's events go to a sink on a free port (sent uncompressed there).
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment(&TestSleep, &g_sink));

// Every event received so far for a game id.
std::vector<Json::Value> Events(std::int32_t gameId)
{
    // Rescans all datagrams on each call; callers poll it, and the result only grows.
    std::vector<Json::Value> events;
    for (const std::string& datagram : g_sink->Datagrams()) {
        // A datagram that does not inflate is read as plain text, so compressed and uncompressed
        // events both parse.
        const std::string text = test_support::UdpSink::Inflate(datagram).value_or(datagram);
        Json::Value event;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // Unparseable datagrams and events for other ids are skipped; an event without game_id
        // reads as 0.
        if (reader->parse(text.data(), text.data() + text.size(), &event, &errors) &&
            event["game_id"].asInt() == gameId)
            events.push_back(event);
    }
    return events;
}

CTalvikGameDownloadManager* Manager() { return CTalvikGameDownloadManager::GetInstance(); }

bool Registered(std::int32_t gameId) { return Manager()->IsJobRegistered(gameId); }

// Waits for the job to give up its registration after its last report.
bool WaitUnregistered(std::int32_t gameId)
{
    return WaitUntil([&] { return !Registered(gameId); });
}

// Waits until every event queued so far has reached the sink: the reporter sends in queue
// order, so a marker queued now arrives after all of them.
bool EventsFlushed()
{
    // Marker ids start at 900001 and only rise, so each call uses a fresh id that no test game
    // uses.
    static std::atomic<std::int32_t> marker{900000};
    const std::int32_t id = ++marker;
    // Without a reporter there is nothing to flush, and waiting would only time out.
    if (!Manager()->Reporter())
        return false;
    Manager()->Reporter()->Report({{u"game_id", id}}, {{u"download_event_id", u"marker"}});
    return WaitUntil([&] { return !Events(id).empty(); });
}

std::size_t CountEvents(std::int32_t gameId, const std::string& id)
{
    const std::vector<Json::Value> events = Events(gameId);
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(),
        [&](const Json::Value& e) { return e["download_event_id"].asString() == id; }));
}

bool WaitForEvents(std::int32_t gameId, const std::string& id, std::size_t count)
{
    return WaitUntil([&] { return CountEvents(gameId, id) >= count; });
}

// Every event of a job once its end event, the last thing it reports, has arrived, and with
// it everything queued before.
std::vector<Json::Value> JobEvents(std::int32_t gameId)
{
    EXPECT_TRUE(WaitForEvents(gameId, "download_end", 1));
    EXPECT_TRUE(EventsFlushed());
    return Events(gameId);
}

using test_support::ProgressRecorder;

// m_root holds the published packages the LocalService serves; m_install is the folder jobs
// install into.
class Manage : public ::testing::Test {
protected:
    // A failed test must not leave a job running into the next one.
    void TearDown() override
    {
        // Every game id used by Manage and Faults tests; an id missing here is not stopped after a
        // failing test.
        const std::vector<std::int32_t> ids = {25516, 5001, 5002, 5003, 5004, 5005, 5006,
                                               5007, 5008, 5009, 5011, 5012, 5013, 5014};
        // All stops are issued before any wait, so the jobs wind down in parallel.
        for (std::int32_t id : ids)
            Manager()->StopDownload(id);
        // Drops a stop-in-sleep that no wait consumed, so it cannot stop a job in a later test.
        g_stopInSleep = 0;
        for (std::int32_t id : ids)
            EXPECT_TRUE(WaitJobsEnded(id)) << id;
    }
    TempDir m_root;
    TempDir m_install;
    // Callers pass c_str() of this temporary, which stays valid only until the Start call returns.
    std::u16string Folder() const { return m_install.Path().u16string(); }
};

TEST_F(Manage, PbeDownloadLandsByteForByteInThePackageFolders)
{
    TempDir machine;
    EnvOverride home("HOME", (machine.Path() / "home").string());
    EnvOverride data("ProgramData", (machine.Path() / "ProgramData").string());
    EnvOverride registry("QUILLANE_REGISTRY_FILE", (machine.Path() / "registry.reg").string());
    const std::vector<std::pair<std::string, std::string>> client = {
        {"RiotClientServices.exe", Bytes(3000, 1)}};
    const std::vector<std::pair<std::string, std::string>> game = {
        {"Game/League of Legends.exe", Bytes(1500, 2)}, {"data/sub dir/a b.bin", Bytes(700, 3)}};
    const std::vector<std::pair<std::string, std::string>> accelerator = {
        {"Talvik/talvik.exe", Bytes(100, 4)}};
    // Three packages are published under the ids the 25516 handler lists; the client package goes
    // into its subfolder, the other two into the install folder.
    Publish(m_root.Path(), 23646, "1.0.1", client);
    Publish(m_root.Path(), 25516, "7.1", game);
    Publish(m_root.Path(), 332904062, "2.0", accelerator);
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());

    ProgressRecorder watch;
    // watch is the user pointer handed back to the static OnProgress.
    ASSERT_TRUE(Manager()->StartDownload(25516, Folder().c_str(), &ProgressRecorder::OnProgress, nullptr,
                                         &watch));
    ASSERT_TRUE(watch.WaitFor(Completed));
    // Completed is reported before the job unregisters, so the registration has to be polled.
    EXPECT_TRUE(WaitUnregistered(25516));

    const fs::path dir = m_install.Path();
    for (const auto& [path, bytes] : client)
        EXPECT_EQ(ReadFile(dir / "Riot Client" / path), bytes) << path;
    for (const auto& [path, bytes] : game)
        EXPECT_EQ(ReadFile(dir / path), bytes) << path;
    for (const auto& [path, bytes] : accelerator)
        EXPECT_EQ(ReadFile(dir / path), bytes) << path;
    EXPECT_TRUE(fs::exists(machine.Path() / "ProgramData" / "Riot Games" / "RiotClientInstalls.json"));

    // Statuses lists changes of status, not every report.
    EXPECT_EQ(watch.Statuses(),
              (std::vector<std::int32_t>{Preparing, Downloading, Installing, Completed}));
    const std::vector<GameDownloadProgressInfo> reports = watch.Reports();
    const GameDownloadProgressInfo& last = reports.back();
    EXPECT_EQ(last.progress, 100.0);
    // The final Completed report carries progress 100 but a downloaded size of 0.
    EXPECT_EQ(last.downloadedSize, 0u);
    EXPECT_EQ(reports[reports.size() - 2].status, Installing);
    EXPECT_EQ(reports[reports.size() - 2].progress, 100.0);
    for (const auto& r : reports) {
        if (r.status == Downloading) {
            // 3000 + 1500 + 700 + 100 = 5300 bytes across all three packages.
            EXPECT_EQ(r.totalSize, 5300u);
            EXPECT_LE(r.downloadedSize, 5300u);
        }
    }

    const std::vector<Json::Value> events = JobEvents(25516);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["_x"].asString(), "game_download_status");
    EXPECT_EQ(events[0]["download_event_id"].asString(), "download_begin");
    EXPECT_EQ(events[0]["download_type"].asString(), "download");
    EXPECT_EQ(events[1]["download_event_id"].asString(), "download_end");
    EXPECT_EQ(events[1]["is_download_complete"].asInt(), 1);
    EXPECT_EQ(events[1]["total_file_size_kb"].asInt(), 5);  // 5300 / 1024
    EXPECT_EQ(events[1]["downloaded_file_size_kb"].asInt(), 5);
    EXPECT_EQ(events[1]["download_failed_url"].asString(), "");
    // The end event repeats the begin event's start time.
    EXPECT_EQ(events[1]["download_time_begin"], events[0]["download_time_begin"]);
}

TEST_F(Manage, FileFailingOnceIsRetriedAndCompletesWithOneBeginAndOneEnd)
{
    Publish(m_root.Path(), 5001, "3", {{"a.bin", Bytes(2048, 1)}, {"b.bin", Bytes(1024, 2)}});
    // The service fails the first request for /b.bin, so the first attempt fails partway through.
    LocalService service(m_root.Path(), {"/b.bin"});
    ASSERT_TRUE(service.Running());
    ProgressRecorder watch;
    ASSERT_TRUE(Manager()->StartUpdate(5001, Folder().c_str(), &ProgressRecorder::OnProgress, nullptr,
                                       &watch));
    ASSERT_TRUE(watch.WaitFor(Completed));
    EXPECT_TRUE(WaitUnregistered(5001));
    EXPECT_EQ(ReadFile(m_install.Path() / "b.bin"), Bytes(1024, 2));
    EXPECT_EQ(service.CountRequests("/b.bin"), 2u);
    EXPECT_EQ(service.CountRequests("/a.bin"), 1u);  // completed files are not fetched again
    // Two listing requests show that the retry starts over from the listing.
    EXPECT_EQ(service.CountRequests("/version/5001.txt"), 2u);

    // The second attempt starts from the completed file.
    std::vector<std::uint64_t> attemptStarts;
    const std::vector<GameDownloadProgressInfo> reports = watch.Reports();
    // A Downloading report at 2048 of 3072, preceded by another at 2048, means the second attempt
    // began with a.bin already counted.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        const auto& r = reports[i];
        if (r.status == Downloading && r.downloadedSize == 2048 && r.totalSize == 3072 &&
            reports[i - 1].status == Downloading && reports[i - 1].downloadedSize == 2048)
            attemptStarts.push_back(r.downloadedSize);
    }
    EXPECT_FALSE(attemptStarts.empty());

    const std::vector<Json::Value> events = JobEvents(5001);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["download_type"].asString(), "update");
    EXPECT_EQ(events[1]["download_type"].asString(), "update");
    EXPECT_EQ(events[1]["is_download_complete"].asInt(), 1);
    EXPECT_EQ(events[1]["download_failed_url"].asString(), "");
    // 3072 / 1024 = 3.
    EXPECT_EQ(events[1]["total_file_size_kb"].asInt(), 3);
    EXPECT_EQ(events[1]["downloaded_file_size_kb"].asInt(), 3);
}

TEST_F(Manage, FailedAfterTheEleventhAttemptThenRetryGivesAFreshBudget)
{
    LocalService service(m_root.Path());  // nothing published: every listing fails
    ASSERT_TRUE(service.Running());
    ProgressRecorder watch;
    ASSERT_TRUE(Manager()->StartDownload(5002, Folder().c_str(), &ProgressRecorder::OnProgress, nullptr,
                                         &watch));
    ASSERT_TRUE(watch.WaitFor(Failed));
    // Eleven listing requests: the first attempt plus ten retries, after which Failed is reported.
    EXPECT_EQ(service.CountRequests("/version/5002.txt"), 11u);
    // The job has gone round its wait for a retry several times without trying again.
    const int sleeps = g_sleeps;
    // Five more waits with the request count unchanged show the failed job idling, not retrying.
    ASSERT_TRUE(WaitUntil([&] { return g_sleeps >= sleeps + 5; }));
    EXPECT_EQ(service.CountRequests("/version/5002.txt"), 11u);  // waits, does not retry alone
    // Failed does not end the job; it stays registered and can be retried or stopped.
    EXPECT_TRUE(Registered(5002));

    // The retry grants a fresh budget of eleven attempts, so the total becomes 2 × 11 = 22.
    EXPECT_TRUE(Manager()->RetryDownload(5002));
    ASSERT_TRUE(watch.WaitFor(Failed, 2));
    EXPECT_EQ(service.CountRequests("/version/5002.txt"), 22u);
    EXPECT_FALSE(Manager()->IsRetryRequested(5002));  // consumed

    EXPECT_TRUE(Manager()->StopDownload(5002));
    ASSERT_TRUE(watch.WaitFor(Cancelled));
    const std::vector<Json::Value> events = JobEvents(5002);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["is_download_complete"].asInt(), 0);
    EXPECT_EQ(events[1]["total_file_size_kb"].asInt(), 0);
    EXPECT_EQ(events[1]["download_time"].asInt(), 0);  // no transfer ever started
    // There is no Preparing because the listing never succeeds, and the two Failed reports
    // collapse into one entry.
    EXPECT_EQ(watch.Statuses(), (std::vector<std::int32_t>{Failed, Cancelled}));
}

TEST_F(Manage, StopDuringTheRetryWaitCancels)
{
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    ProgressRecorder watch;
    // The stop fires inside the first retry wait, after exactly one listing request.
    g_stopInSleep = 5003;
    ASSERT_TRUE(Manager()->StartDownload(5003, Folder().c_str(), &ProgressRecorder::OnProgress, nullptr,
                                         &watch));
    ASSERT_TRUE(watch.WaitFor(Cancelled));
    // The first failed attempt had retries left, so it reported no Failed before the stop.
    EXPECT_EQ(watch.Statuses(), std::vector<std::int32_t>{Cancelled});
    EXPECT_EQ(service.CountRequests("/version/5003.txt"), 1u);
    const std::vector<Json::Value> events = JobEvents(5003);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["is_download_complete"].asInt(), 0);
}

TEST_F(Manage, SecondStartIsRefusedWithAlreadyRunning)
{
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    ProgressRecorder first;
    ASSERT_TRUE(Manager()->StartDownload(5004, Folder().c_str(), &ProgressRecorder::OnProgress, nullptr,
                                         &first));
    ProgressRecorder refused;
    EXPECT_FALSE(Manager()->StartDownload(5004, Folder().c_str(), &ProgressRecorder::OnProgress, nullptr,
                                          &refused));
    // A registered id refuses both start kinds, whatever type the running job has.
    EXPECT_FALSE(Manager()->StartUpdate(5004, Folder().c_str(), &ProgressRecorder::OnProgress, nullptr,
                                        &refused));
    // Each refusal reports AlreadyRunning once, synchronously on the calling thread, with all
    // sizes and progress at zero.
    const std::vector<GameDownloadProgressInfo> reports = refused.Reports();
    ASSERT_EQ(reports.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const GameDownloadProgressInfo& r = reports[i];
        EXPECT_EQ(r.gameId, 5004);
        EXPECT_EQ(r.status, AlreadyRunning);
        EXPECT_EQ(r.downloadedSize + r.totalSize, 0u);
        EXPECT_EQ(r.progress + r.prepareProgress, 0.0);
        EXPECT_EQ(refused.Threads()[i], std::this_thread::get_id());
    }

    EXPECT_TRUE(Manager()->StopUpdate(5004));  // stops a Download job too
    ASSERT_TRUE(first.WaitFor(Cancelled));
    EXPECT_TRUE(WaitUnregistered(5004));
}

TEST_F(Manage, StopThenNewStartKeepsTheNewRegistration)
{
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    // The progress callback is a plain function pointer and cannot capture, so Starter reaches
    // these through static storage.
    static ProgressRecorder second;
    static std::atomic<int> secondStarted{-1};  // -1 until the start returned, then 0 or 1
    static std::u16string folder;
    folder = Folder();
    struct Starter {
        static void OnProgress(void* user, const GameDownloadProgressInfo& info)
        {
            ProgressRecorder::OnProgress(user, info);
            // The restart runs inside the old job's last report, before it unregisters; the old
            // job's cleanup must not remove the new registration.
            if (info.status == Cancelled)
                secondStarted = Manager()->StartDownload(5007, folder.c_str(),
                                                         &ProgressRecorder::OnProgress, nullptr, &second);
        }
    };
    ProgressRecorder first;
    g_stopInSleep = 5007;  // stopped in its first retry wait
    ASSERT_TRUE(Manager()->StartDownload(5007, Folder().c_str(), &Starter::OnProgress, nullptr,
                                         &first));
    ASSERT_TRUE(first.WaitFor(Cancelled));
    // The first job has sent its end event; the second job's begin event may come before or
    // after it, so count end events only.
    auto ends = [] {
        const std::vector<Json::Value> events = Events(5007);
        return std::count_if(events.begin(), events.end(), [](const Json::Value& e) {
            return e["download_event_id"].asString() == "download_end";
        });
    };
    // Exactly one end event, because the second job has not ended yet.
    ASSERT_TRUE(WaitUntil([&] { return ends() == 1; }));
    ASSERT_TRUE(WaitUntil([] { return secondStarted != -1; }));
    // Start returned true, converted to 1.
    EXPECT_EQ(secondStarted.load(), 1);
    EXPECT_TRUE(Registered(5007));
    EXPECT_TRUE(Manager()->StopDownload(5007));
    EXPECT_TRUE(second.WaitFor(Cancelled));
}

TEST_F(Manage, StopDuringALargeTransferEndsCancelledWithoutPartialFile)
{
    Publish(m_root.Path(), 5005, "1", {{"a-small.bin", Bytes(4096, 1)},
                                       {"z-large.bin", Bytes(48 << 20, 2)}});
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    ProgressRecorder watch;
    watch.onReport = [](const GameDownloadProgressInfo& info) {
        // The stop triggers once more than 8 MiB (8388608 bytes) is counted, well inside the large
        // file.
        if (info.status == Downloading && info.downloadedSize > (8u << 20))
            Manager()->StopDownload(info.gameId);
    };
    ASSERT_TRUE(Manager()->StartDownload(5005, Folder().c_str(), &ProgressRecorder::OnProgress, nullptr,
                                         &watch));
    ASSERT_TRUE(watch.WaitFor(Cancelled));
    EXPECT_EQ(watch.Statuses(),
              (std::vector<std::int32_t>{Preparing, Downloading, Cancelled}));
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(m_install.Path()))
        files.push_back(e.path().filename().string());
    // Only the finished small file remains; neither a partial large file nor any other file is
    // left under the folder.
    EXPECT_EQ(files, std::vector<std::string>{"a-small.bin"});
    const std::vector<Json::Value> events = JobEvents(5005);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["is_download_complete"].asInt(), 0);
    EXPECT_EQ(events[1]["download_failed_url"].asString(), "");
    // 4096 / 1024 = 4; the large file's transferred bytes are not counted.
    EXPECT_EQ(events[1]["downloaded_file_size_kb"].asInt(), 4);  // completed files only
    // (4096 + 50331648) / 1024 = 49156.
    EXPECT_EQ(events[1]["total_file_size_kb"].asInt(), (4096 + (48 << 20)) / 1024);
}

TEST_F(Manage, StartWithoutJobPoolIsRefusedAndLeavesNoRegistration)
{
    // Stopping the network service's workers leaves the manager without a job pool to run on.
    CTalvikNetworkService::GetInstance()->StopWorkers();
    ProgressRecorder watch;
    EXPECT_FALSE(Manager()->StartDownload(5006, Folder().c_str(), &ProgressRecorder::OnProgress, nullptr,
                                          &watch));
    EXPECT_FALSE(Registered(5006));
    // Unlike AlreadyRunning, this refusal sends no report at all.
    EXPECT_TRUE(watch.Reports().empty());
    CTalvikNetworkService::GetInstance(true);  // the next use builds a service with pools
}


// A stop and an immediate new start of the same id while the old job is inside a transfer:
// the old job ends Cancelled with one last report and one end event, the new job runs to its
// own end, and it only starts transferring once the old job has ended.
TEST_F(Manage, StopAndRestartDuringATransferRunBothJobsToTheirOwnEnds)
{
    // 16 << 20 is 16 MiB, so there are many Downloading reports past the 1 MiB trigger.
    const std::string big = Bytes(16 << 20, 7);
    Publish(m_root.Path(), 5008, "1", {{"big.bin", big}});
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    static ProgressRecorder first;
    static ProgressRecorder second;
    static std::u16string folder;
    // exchange(true) makes the stop-and-restart happen once, though reports keep arriving.
    static std::atomic<bool> restarted{false};
    folder = Folder();
    struct Restarter {
        static void OnProgress(void* user, const GameDownloadProgressInfo& info)
        {
            ProgressRecorder::OnProgress(user, info);
            if (info.status == Downloading && info.downloadedSize > (1 << 20) &&
                !restarted.exchange(true)) {
                Manager()->StopDownload(5008);
                EXPECT_TRUE(Manager()->StartDownload(5008, folder.c_str(), &ProgressRecorder::OnProgress,
                                                     nullptr, &second));
                // The new job lists, then must not transfer while this one still runs.
                EXPECT_TRUE(second.WaitFor(Preparing, 1, std::chrono::seconds(10)));
                EXPECT_FALSE(second.WaitFor(Downloading, 1, std::chrono::milliseconds(300)));
            }
        }
    };
    ASSERT_TRUE(Manager()->StartDownload(5008, Folder().c_str(), &Restarter::OnProgress, nullptr,
                                         &first));
    ASSERT_TRUE(first.WaitFor(Cancelled));
    ASSERT_TRUE(second.WaitFor(Completed));
    EXPECT_TRUE(WaitUnregistered(5008));

    EXPECT_EQ(first.Statuses().back(), Cancelled);
    EXPECT_EQ(first.Count(Cancelled), 1u);
    EXPECT_EQ(first.Count(Completed) + first.Count(Failed), 0u);
    EXPECT_EQ(second.Count(Cancelled), 0u);
    // A nonzero order shows the second job did report Downloading before the orders are compared.
    ASSERT_NE(second.OrderOf(Downloading), 0);
    // The second job's transfer came after the first job's Cancelled report.
    EXPECT_GT(second.OrderOf(Downloading), first.OrderOf(Cancelled));
    EXPECT_EQ(ReadFile(m_install.Path() / "big.bin"), big);
    ASSERT_TRUE(WaitForEvents(5008, "download_end", 2));
    ASSERT_TRUE(EventsFlushed());
    // Both jobs sent their own begin and end events.
    EXPECT_EQ(CountEvents(5008, "download_begin"), 2u);
    EXPECT_EQ(CountEvents(5008, "download_end"), 2u);
}

// Handlers whose hooks misbehave on purpose; the test's ids only.
struct HookFaults {
    // A negative count is never decremented, so it throws on every call; a positive one counts
    // down to 0.
    std::atomic<int> beforeThrows{0};        // OnBeforeDownload throws this many more times
    std::atomic<bool> completeThrows{false};
    // Exchanged to false on use, so only the first completion holds; holding tells the test the
    // hook is blocked, and release lets it go.
    std::atomic<bool> holdComplete{false};   // the first OnDownloadComplete waits for release
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
} g_hooks;

class FaultyHandler : public DownloadHandler {
public:
    using DownloadHandler::DownloadHandler;
    void OnBeforeDownload() override
    {
        // If the CAS fails, n is reloaded and the loop retries; once the counter reads 0, the loop
        // ends without throwing. Example: starting at 1, one call stores 0 and throws, and later
        // calls pass.
        for (int n = g_hooks.beforeThrows; n != 0;) {
            if (g_hooks.beforeThrows.compare_exchange_weak(n, n > 0 ? n - 1 : n))
                throw std::runtime_error("before-download hook failed");
        }
    }
    void OnDownloadComplete() override
    {
        if (g_hooks.holdComplete.exchange(false)) {
            g_hooks.holding = true;
            // The 30-second cap keeps a test that never releases from hanging forever.
            WaitUntil([] { return g_hooks.release.load(); }, std::chrono::seconds(30));
        }
        if (g_hooks.completeThrows)
            throw std::runtime_error("completion hook failed");
    }
};

DownloadHandler* MakeFaultyHandler(std::int32_t gameId, const std::u16string& path,
                                   EDownloadType type)
{
    // Used for every game id while the Faults fixture is active.
    return new FaultyHandler(gameId, path, type);
}

std::atomic<int> g_threadStartFailures{0};

std::thread RefusingStart(std::function<void()> body)
{
    // The first g_threadStartFailures calls throw the EAGAIN system_error that std::thread can
    // throw; later calls start the thread normally.
    for (int n = g_threadStartFailures; n > 0;) {
        if (g_threadStartFailures.compare_exchange_weak(n, n - 1))
            throw std::system_error(EAGAIN, std::generic_category(), "monitor thread refused");
    }
    return std::thread(std::move(body));
}

class Faults : public Manage {
protected:
    void SetUp() override
    {
        // Installed before each Faults test body and reset to defaults by passing nullptr in
        // TearDown.
        SetDownloadHandlerFactory(&MakeFaultyHandler);
        SetJobThreadStartFunction(&RefusingStart);
    }
    void TearDown() override
    {
        // Release comes first, otherwise a held completion hook keeps its job from ending and the
        // inherited TearDown waits on it.
        g_hooks.release = true;
        Manage::TearDown();
        // The defaults are restored only after the jobs have ended, so no running job still calls
        // these hooks.
        SetDownloadHandlerFactory(nullptr);
        SetJobThreadStartFunction(nullptr);
        g_hooks.beforeThrows = 0;
        g_hooks.completeThrows = false;
        g_hooks.holdComplete = false;
        g_hooks.holding = false;
        g_hooks.release = false;
        g_threadStartFailures = 0;
    }
};

// What goes wrong inside an attempt (a thread that cannot start, a hook that throws) is a failed
// attempt with its reason logged, retried as usual; a hook that throws outside the attempts is
// logged and the job ends as it would have. Every job ends with one last report and both events.
TEST_F(Faults, ExceptionsAndFailedThreadStartsNeverSkipTheEndOfAJob)
{
    struct Case {
        std::int32_t gameId;
        int threadFailures;
        int beforeThrows;  // -1: every time
        bool completeThrows;
        std::vector<std::int32_t> statuses;  // without repeats; Cancelled ends the always-failing one
        std::string logged;
    };
    // 5011 loses its first thread start and 5012 its first before-hook, so each fails one attempt
    // and then completes. 5013's completion hook throws after the transfer, yet the job ends
    // Completed. 5014's before-hook throws every time, so it fails until stopped. None of the
    // first three report Failed, because a failed attempt with retries left reports no Failed.
    const std::vector<Case> cases = {
        {5011, 1, 0, false, {Preparing, Downloading, Installing, Completed}, "monitor thread refused"},
        {5012, 0, 1, false, {Preparing, Downloading, Installing, Completed}, "before-download hook failed"},
        {5013, 0, 0, true, {Preparing, Downloading, Installing, Completed}, "completion hook failed"},
        {5014, 0, -1, false, {Failed, Cancelled}, "before-download hook failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gameId);
        // Everything is published before the service starts serving the root.
        Publish(m_root.Path(), c.gameId, "1", {{"a.bin", Bytes(3000, 1)}});
    }
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gameId);
        DebugLogCapture log;
        g_threadStartFailures = c.threadFailures;
        g_hooks.beforeThrows = c.beforeThrows;
        g_hooks.completeThrows = c.completeThrows;
        ProgressRecorder watch;
        // A fresh install folder per case keeps earlier cases' files out of the checks.
        TempDir install;
        ASSERT_TRUE(Manager()->StartDownload(c.gameId, install.Path().u16string().c_str(),
                                             &ProgressRecorder::OnProgress, nullptr, &watch));
        // The always-failing case never ends on its own, so it is stopped once Failed is seen.
        if (c.statuses.back() == Cancelled) {
            ASSERT_TRUE(watch.WaitFor(Failed));
            EXPECT_TRUE(Registered(c.gameId));  // Failed is not the end
            Manager()->StopDownload(c.gameId);
        }
        ASSERT_TRUE(watch.WaitFor(c.statuses.back()));
        EXPECT_TRUE(WaitUnregistered(c.gameId));
        EXPECT_EQ(watch.Statuses(), c.statuses);
        ASSERT_TRUE(WaitForEvents(c.gameId, "download_end", 1));
        ASSERT_TRUE(EventsFlushed());
        EXPECT_EQ(CountEvents(c.gameId, "download_begin"), 1u);
        EXPECT_EQ(CountEvents(c.gameId, "download_end"), 1u);
        // rfind at 0 checks that the message starts with the failure prefix for this game id; find
        // checks that it carries the thrown reason.
        const std::string prefix = "下载游戏[" + std::to_string(c.gameId) + "]失败，";
        const std::vector<std::string> messages = log.Messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.rfind(prefix, 0) == 0 && m.find(c.logged) != std::string::npos;
        })) << ::testing::PrintToString(messages);
        if (c.statuses.back() == Completed) {
            EXPECT_EQ(ReadFile(install.Path() / "a.bin"), Bytes(3000, 1));
        }
        // Reset per case so one case's faults do not leak into the next; TearDown resets them too
        // if an assert left the loop early.
        g_threadStartFailures = 0;
        g_hooks.beforeThrows = 0;
        g_hooks.completeThrows = false;
    }
}

// A stop and a new start while the old job is past its last check (in its completion hook):
// the old job's end removes nothing of the new registration, and the new job completes.
TEST_F(Faults, OldJobEndingAfterARestartLeavesTheNewRegistrationAlone)
{
    Publish(m_root.Path(), 5009, "1", {{"a.bin", Bytes(5000, 3)}});
    LocalService service(m_root.Path());
    ASSERT_TRUE(service.Running());
    // The first job's completion hook will block until released, after its last check.
    g_hooks.holdComplete = true;
    ProgressRecorder first;
    ASSERT_TRUE(Manager()->StartDownload(5009, Folder().c_str(), &ProgressRecorder::OnProgress, nullptr,
                                         &first));
    ASSERT_TRUE(first.WaitFor(Installing));
    // Installing alone does not prove the hook is blocked, so the test waits for holding.
    ASSERT_TRUE(WaitUntil([] { return g_hooks.holding.load(); }));
    // This stop arrives after the job's last check, so the first job still ends Completed.
    Manager()->StopDownload(5009);
    ProgressRecorder second;
    ASSERT_TRUE(Manager()->StartDownload(5009, Folder().c_str(), &ProgressRecorder::OnProgress, nullptr,
                                         &second));
    EXPECT_TRUE(second.WaitFor(Preparing, 1, std::chrono::seconds(10)));
    // The new job may list files, but it must not transfer while the old job is still inside its
    // hook.
    EXPECT_FALSE(second.WaitFor(Downloading, 1, std::chrono::milliseconds(300)));
    g_hooks.release = true;
    ASSERT_TRUE(first.WaitFor(Completed));
    ASSERT_TRUE(second.WaitFor(Completed));
    EXPECT_EQ(second.Count(Cancelled), 0u);
    // The new job transferred only after the old job reported Completed.
    EXPECT_GT(second.OrderOf(Downloading), first.OrderOf(Completed));
    EXPECT_TRUE(WaitUnregistered(5009));
}

}  // namespace
