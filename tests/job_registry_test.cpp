#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/job_registry.h"
#include "tests/support/progress_recorder.h"

namespace {

using namespace std::chrono_literals;

using test_support::ProgressRecorder;
constexpr GameDownloadProgressCallback Record = &ProgressRecorder::OnProgress;

TEST(JobRegistry, SecondRegistrationReportsAlreadyRunningAndIsRefused)
{
    JobRegistry registry;
    ProgressRecorder reports;
    bool reenteredRegistered = false;
    // The report is made under the registry lock; calling back in must not deadlock.
    reports.onReport = [&](const GameDownloadProgressInfo& info) {
        reenteredRegistered = registry.IsJobRegistered(info.gameId);
    };
    EXPECT_NE(registry.Register(25516, Record, &reports).generation, 0u);
    EXPECT_TRUE(reports.Reports().empty());

    EXPECT_EQ(registry.Register(25516, Record, &reports).generation, 0u);
    const std::vector<GameDownloadProgressInfo> seen = reports.Reports();
    ASSERT_EQ(seen.size(), 1u);
    const GameDownloadProgressInfo& info = seen[0];
    EXPECT_EQ(info.gameId, 25516);
    EXPECT_EQ(info.status, AlreadyRunning);
    EXPECT_EQ(info.downloadedSize, 0u);
    EXPECT_EQ(info.totalSize, 0u);
    EXPECT_EQ(info.progress, 0.0);
    EXPECT_EQ(info.prepareProgress, 0.0);
    EXPECT_TRUE(reenteredRegistered);

    // A null callback is simply not called.
    EXPECT_EQ(registry.Register(25516, nullptr, nullptr).generation, 0u);
}

TEST(JobRegistry, UnregisteredIdsAreLeftAlone)
{
    JobRegistry registry;
    registry.Stop(1);
    registry.Retry(1);
    EXPECT_FALSE(registry.IsJobRegistered(1));
    EXPECT_FALSE(registry.IsRetryRequested(1));
    // A retry for an absent id must not register it or leave a flag behind.
    const JobKey key = registry.Register(1, nullptr, nullptr);
    EXPECT_TRUE(registry.IsCurrent(key));
    EXPECT_FALSE(registry.IsRetryRequested(key));
}

TEST(JobRegistry, RetryFlagLifecycleAndStop)
{
    JobRegistry registry;
    const JobKey key = registry.Register(7, nullptr, nullptr);
    EXPECT_FALSE(registry.IsRetryRequested(key));
    registry.Retry(7);
    EXPECT_TRUE(registry.IsRetryRequested(7));
    EXPECT_TRUE(registry.IsRetryRequested(key));
    registry.ClearRetryFlag(key);
    EXPECT_FALSE(registry.IsRetryRequested(key));
    EXPECT_TRUE(registry.IsCurrent(key));

    registry.Retry(7);
    registry.Stop(7);
    EXPECT_FALSE(registry.IsJobRegistered(7));
    EXPECT_FALSE(registry.IsCurrent(key));
    EXPECT_FALSE(registry.IsRetryRequested(key));
    // After a stop the id can start again, with a clear flag.
    const JobKey again = registry.Register(7, nullptr, nullptr);
    EXPECT_TRUE(registry.IsCurrent(again));
    EXPECT_FALSE(registry.IsRetryRequested(again));
}

// A job whose registration was stopped and replaced by a newer start acts on nothing: the
// newer registration keeps its retry flag and stays registered after the old job's release.
TEST(JobRegistry, ReplacedRegistrationReadsAsStoppedAndTouchesNothing)
{
    JobRegistry registry;
    const JobKey old = registry.Register(9, nullptr, nullptr);
    registry.Stop(9);
    const JobKey current = registry.Register(9, nullptr, nullptr);
    ASSERT_NE(current.generation, 0u);
    EXPECT_NE(current.generation, old.generation);
    registry.Retry(9);

    EXPECT_FALSE(registry.IsCurrent(old));
    EXPECT_FALSE(registry.IsRetryRequested(old));
    registry.ClearRetryFlag(old);
    registry.Release(old);
    EXPECT_TRUE(registry.IsCurrent(current));
    EXPECT_TRUE(registry.IsRetryRequested(current));

    registry.Release(current);
    EXPECT_FALSE(registry.IsJobRegistered(9));
}

// A newer job of an id waits for the earlier one to end, and stops waiting when it is stopped.
TEST(JobRegistry, NewerJobWaitsForTheEarlierOneToEnd)
{
    JobRegistry registry;
    const JobKey first = registry.Register(11, nullptr, nullptr);
    EXPECT_TRUE(registry.WaitForEarlierJobs(first));  // nothing before it
    registry.Stop(11);
    const JobKey second = registry.Register(11, nullptr, nullptr);

    std::atomic<bool> waiting{true};
    auto waited = std::async(std::launch::async, [&] {
        const bool alone = registry.WaitForEarlierJobs(second);
        waiting = false;
        return alone;
    });
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(waiting);
    registry.Ended(first);
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waited.get());

    // A third job waiting on the second is stopped while it waits.
    registry.Stop(11);
    const JobKey third = registry.Register(11, nullptr, nullptr);
    auto stopped = std::async(std::launch::async, [&] { return registry.WaitForEarlierJobs(third); });
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    registry.Stop(11);
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
}

}  // namespace
