// Load: eight games downloading at once through the job pool against one local service, with
// every progress report turned into an event on a shared reporter, while another thread keeps
// asking the manager to start, retry and look up the same games. Run under ThreadSanitizer by
// the test command's sanitizer stage.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "download/download_manager.h"
#include "download/job_sleep.h"
#include "fault_fixture.h"
#include "net/network_service.h"
#include "report/udp_reporter.h"
#include "tests/support/udp_sink.h"
#include "tests/support/wait.h"

namespace {

using namespace fault_test;

// Game ids run from kFirstGame to kFirstGame + 7, that is 7401 to 7408. WaitAll counts against
// kGames, and the expected refusal count is 20 * kGames = 160.
constexpr int kGames = 8;
constexpr std::int32_t kFirstGame = 7401;

// Shrinks the jobs' waits: a 1000 ms retry wait or poll sleeps 2000 microseconds, that is 2 ms.
void FastSleep(int milliseconds) { usleep(milliseconds * 2); }

// One Storm is the user data for all eight jobs, whose callbacks run on job threads. So its
// counters are atomic, last is read and written only under lock, and changed wakes WaitAll after
// each recorded status.
struct Storm {
    tk_reporter::UdpReporter* reporter = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::int32_t, std::int32_t> last;  // game id -> last status; guarded by lock
    std::atomic<std::uint64_t> reports{0};
    std::atomic<std::uint64_t> speedReports{0};
    std::atomic<std::uint64_t> refused{0};

    // An AlreadyRunning report is only counted, so it never overwrites the status that the running
    // job last recorded in last.
    static void OnProgress(void* user, const GameDownloadProgressInfo& info)
    {
        auto* storm = static_cast<Storm*>(user);
        ++storm->reports;
        if (info.status == AlreadyRunning) {
            ++storm->refused;
            return;  // reported on the starting thread, not by the job
        }
        // Every report other than AlreadyRunning becomes a datagram on the shared reporter, which
        // is why stormEvents must see at least one.
        storm->reporter->Report({{u"game_id", info.gameId}, {u"status", info.status}},
                                {{u"_x", u"fault_load"}});
        std::lock_guard<std::mutex> guard(storm->lock);
        // Only the latest status per game is kept, so a game counts for WaitAll only while its
        // most recent report matches.
        storm->last[info.gameId] = info.status;
        storm->changed.notify_all();
    }
    static void OnSpeed(void* user, std::int32_t, std::uint64_t, std::int64_t)
    {
        ++static_cast<Storm*>(user)->speedReports;
    }
    // Returns true once all kGames games have a last status equal to status, and false after 240
    // s. A game that never reported is absent from last and keeps done below kGames.
    bool WaitAll(std::int32_t status)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(240), [&] {
            int done = 0;
            for (const auto& [id, s] : last)
                done += s == status;
            return done == kGames;
        });
    }
};

TEST(FaultLoad, EightGamesAtOnceAllCompleteWhole)
{
    test_support::UdpSink jobEvents;
    test_support::UdpSink stormEvents;
    CTalvikGameDownloadManager::SetEventPort(jobEvents.Port());
    SetJobSleepFunction(&FastSleep);

    const unsigned seed = FaultSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempDir root;
    std::vector<std::vector<std::pair<std::string, std::string>>> published(kGames);
    // Each game gets 10 files of 16384 to 416383 bytes, spread over d0, d1 and d2 with a space in
    // the name. For example, f = 4 gives "d1/f 4".
    for (int g = 0; g < kGames; ++g) {
        for (int f = 0; f < 10; ++f)
            published[g].emplace_back("d" + std::to_string(f % 3) + "/f " + std::to_string(f),
                                      Bytes(16384 + random() % 400000, random()));
        Publish(root.Path(), kFirstGame + g, "1.0", published[g]);
    }
    // The fail-share knob's seed comes from the test seed, so a rerun with the same
    // QUILLANE_FAULT_SEED repeats the service's choices.
    FaultService service(root.Path(), {"--fail-share", "5", "--seed", std::to_string(seed % 1000)});
    ASSERT_TRUE(service.Running());
    Site site;

    tk_reporter::UdpReporter reporter(stormEvents.Port());
    reporter.Start();
    Storm storm;
    storm.reporter = &reporter;

    std::vector<std::u16string> folders;
    for (int g = 0; g < kGames; ++g)
        folders.push_back((site.Install() / std::to_string(kFirstGame + g)).u16string());
    CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance();
    ASSERT_NE(manager, nullptr);

    std::atomic<bool> stop{false};
    // The meddler runs until stop is set after WaitAll. Its lookup results are discarded, because
    // it only adds concurrent calls on the same games.
    std::thread meddler([&] {
        // Second starts are refused while a job runs; a retry of a running job is kept for a
        // later Failed wait, which answers it at once.
        while (!stop) {
            for (int g = 0; g < kGames; ++g) {
                manager->IsJobRegistered(kFirstGame + g);
                manager->RetryDownload(kFirstGame + g);
            }
            usleep(1000);
        }
    });
    for (int g = 0; g < kGames; ++g)
        ASSERT_TRUE(manager->StartDownload(kFirstGame + g, folders[g].c_str(), &Storm::OnProgress,
                                           &Storm::OnSpeed, &storm));
    // Every game is running by now, so each of these 20 × 8 = 160 starts must be refused. Each
    // refusal yields one AlreadyRunning report, which is checked against refused below.
    for (int round = 0; round < 20; ++round)
        for (int g = 0; g < kGames; ++g)
            EXPECT_FALSE(manager->StartDownload(kFirstGame + g, folders[g].c_str(),
                                                &Storm::OnProgress, &Storm::OnSpeed, &storm));

    const bool allCompleted = storm.WaitAll(Completed);
    EXPECT_TRUE(allCompleted);
    stop = true;
    meddler.join();
    for (int g = 0; g < kGames; ++g) {
        // Waiting for deregistration is skipped when not all games completed, since a job left
        // waiting after Failed would stay registered.
        if (allCompleted) {
            EXPECT_TRUE(test_support::WaitUntil(
                [&] { return !manager->IsJobRegistered(kFirstGame + g); }));
        }
        const InstallCheck check =
            CheckInstall(site.Install() / std::to_string(kFirstGame + g), published[g]);
        EXPECT_EQ(check.whole, published[g].size()) << "game " << g << ": " << Describe(check);
        EXPECT_TRUE(check.leftovers.empty()) << Describe(check);
    }
    EXPECT_EQ(storm.refused, static_cast<std::uint64_t>(20 * kGames));
    // The jobs' own events go to the port set by SetEventPort, and at least two per game, 16 in
    // all, are expected.
    EXPECT_TRUE(jobEvents.WaitForCount(2 * kGames));
    EXPECT_TRUE(stormEvents.WaitForCount(1));
    RecordProperty("progress_reports", static_cast<int>(storm.reports.load()));
    RecordProperty("speed_reports", static_cast<int>(storm.speedReports.load()));
    RecordProperty("storm_datagrams", static_cast<int>(stormEvents.Count()));
    EXPECT_TRUE(site.OutsideUnchanged());

    // A job still waiting after Failed would hold StopWorkers for ever.
    for (int g = 0; g < kGames; ++g)
        manager->StopDownload(kFirstGame + g);
    // The workers are stopped and GetInstance(true) is called on both singletons before the sleep
    // function is cleared, so that no job thread is still sleeping through FastSleep.
    CTalvikNetworkService::GetInstance()->StopWorkers();
    CTalvikNetworkService::GetInstance(true);
    CTalvikGameDownloadManager::GetInstance(true);
    SetJobSleepFunction(nullptr);
}

}  // namespace
