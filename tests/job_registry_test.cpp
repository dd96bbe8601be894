#include <vector>

#include <gtest/gtest.h>

#include "download/job_registry.h"

namespace {

struct Reports {
    std::vector<GameDownloadProgressInfo> seen;
    JobRegistry* registry = nullptr;
    bool reenteredRegistered = false;
};

void Record(void* user, const GameDownloadProgressInfo& info)
{
    auto* reports = static_cast<Reports*>(user);
    reports->seen.push_back(info);
    // The report is made under the registry lock; calling back in must not deadlock.
    reports->reenteredRegistered = reports->registry->IsJobRegistered(info.gameId);
}

TEST(JobRegistry, SecondRegistrationReportsAlreadyRunningAndIsRefused)
{
    JobRegistry registry;
    Reports reports;
    reports.registry = &registry;
    EXPECT_TRUE(registry.Register(25516, Record, &reports));
    EXPECT_TRUE(reports.seen.empty());

    EXPECT_FALSE(registry.Register(25516, Record, &reports));
    ASSERT_EQ(reports.seen.size(), 1u);
    const GameDownloadProgressInfo& info = reports.seen[0];
    EXPECT_EQ(info.gameId, 25516);
    EXPECT_EQ(info.status, AlreadyRunning);
    EXPECT_EQ(info.downloadedSize, 0u);
    EXPECT_EQ(info.totalSize, 0u);
    EXPECT_EQ(info.progress, 0.0);
    EXPECT_EQ(info.prepareProgress, 0.0);
    EXPECT_TRUE(reports.reenteredRegistered);

    // A null callback is simply not called.
    EXPECT_FALSE(registry.Register(25516, nullptr, nullptr));
}

TEST(JobRegistry, UnregisteredIdsAreLeftAlone)
{
    JobRegistry registry;
    EXPECT_TRUE(registry.StopDownload(1));
    EXPECT_TRUE(registry.StopUpdate(1));
    EXPECT_TRUE(registry.RetryDownload(1));
    EXPECT_FALSE(registry.IsJobRegistered(1));
    EXPECT_FALSE(registry.IsRetryRequested(1));
    // A retry for an absent id must not register it.
    EXPECT_TRUE(registry.Register(1, nullptr, nullptr));
    EXPECT_FALSE(registry.IsRetryRequested(1));
}

TEST(JobRegistry, RetryFlagLifecycleAndStop)
{
    JobRegistry registry;
    ASSERT_TRUE(registry.Register(7, nullptr, nullptr));
    EXPECT_FALSE(registry.IsRetryRequested(7));
    registry.RetryDownload(7);
    EXPECT_TRUE(registry.IsRetryRequested(7));
    registry.ClearRetryFlag(7);
    EXPECT_FALSE(registry.IsRetryRequested(7));
    EXPECT_TRUE(registry.IsJobRegistered(7));

    registry.RetryDownload(7);
    EXPECT_TRUE(registry.StopUpdate(7));  // a stop does not look at the job's kind
    EXPECT_FALSE(registry.IsJobRegistered(7));
    EXPECT_FALSE(registry.IsRetryRequested(7));
    // After a stop the id can start again, with a clear flag.
    EXPECT_TRUE(registry.Register(7, nullptr, nullptr));
    EXPECT_FALSE(registry.IsRetryRequested(7));
}

}  // namespace
