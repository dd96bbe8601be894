// The download manager keeps, per game id, what a job created on disk: new folders and files
// that were not there before, never a file the job replaced.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "download/download_manager.h"
#include "handlers/handler_factory.h"
#include "download_fixture.h"
#include "net/network_service.h"
#include "tests/support/wait.h"

namespace {

using namespace engine_test;

constexpr std::int32_t kGame = 4711;  // a plain handler: one package, into the install folder

// Last terminal status reported for the running job; 0 means none yet, so each test sets it to 0
// before a start and waits until it changes.
std::atomic<int> g_last{0};
// While true, OnProgress stops the job in the middle of its transfer.
std::atomic<bool> g_stopWhenTransferring{false};
void OnProgress(void*, const GameDownloadProgressInfo& info)
{
    // Fires only after more than 1000 bytes have arrived.
    if (g_stopWhenTransferring && info.status == Downloading && info.downloadedSize > 1000)
        CTalvikGameDownloadManager::GetInstance()->StopDownload(info.gameId);
    // Progress reports leave g_last at 0; only these ending statuses end the wait.
    if (info.status == Completed || info.status == Cancelled || info.status == HandlerFailed ||
        info.status == NothingToDownload || info.status == Failed)
        g_last = info.status;
}

TEST(CreatedPaths, JobRecordsNewFoldersAndFilesButNotReplacedOnes)
{
    TempDir root;
    // old.bin also exists in the target before the job runs, so the job replaces it rather than
    // creating it.
    Publish(root.Path(), kGame, "1.0",
            {{"a.bin", Bytes(1000, 1)}, {"sub/deeper/b.bin", Bytes(2000, 2)}, {"old.bin", Bytes(10, 3)}});
    LocalService service(root.Path());
    ASSERT_TRUE(service.Running());
    TempDir target;
    const fs::path install = target.Path() / "new/game";
    // Creating old.bin also creates new/game, so neither the install folder nor old.bin counts as
    // created; only sub, sub/deeper, a.bin and b.bin do.
    WriteFile(target.Path() / "new/game/old.bin", "earlier");  // the folder exists, with a file

    CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance();
    const std::string narrow = install.string();
    // Widens each byte to one char16_t unit.
    const std::u16string folder(narrow.begin(), narrow.end());
    g_last = 0;
    ASSERT_TRUE(manager->StartDownload(kGame, folder.c_str(), &OnProgress, nullptr, nullptr));
    ASSERT_TRUE(test_support::WaitUntil([] { return g_last != 0; }));
    ASSERT_EQ(g_last, Completed);
    CTalvikNetworkService::GetInstance()->StopWorkers();

    CreatedPaths created = manager->TakeCreatedPaths(kGame);
    // Only the files are sorted; folders are compared in the order they were recorded, a parent
    // before its child.
    std::sort(created.files.begin(), created.files.end());
    EXPECT_EQ(created.files, (std::vector<std::string>{(install / "a.bin").string(),
                                                       (install / "sub/deeper/b.bin").string()}));
    EXPECT_EQ(created.folders, (std::vector<std::string>{(install / "sub").string(),
                                                         (install / "sub/deeper").string()}));
    // TakeCreatedPaths hands over the record and removes it, so a second call returns an empty
    // one.
    EXPECT_TRUE(manager->TakeCreatedPaths(kGame).Empty());  // taken once
    CTalvikNetworkService::GetInstance(true);
    CTalvikGameDownloadManager::GetInstance(true);
}


// Handler factory that yields no handler for any game, so a job started while it is installed ends
// HandlerFailed.
DownloadHandler* NoHandler(std::int32_t, const std::u16string&, EDownloadType) { return nullptr; }

bool WaitForLast()
{
    return test_support::WaitUntil([] { return g_last != 0; });
}

// A stopped installation's record outlives the next start when that job ends HandlerFailed
// (the window's retry): discarding still finds what the first job made.
TEST(CreatedPaths, StartAfterAnUnfinishedJobKeepsItsRecord)
{
    TempDir root;
    Publish(root.Path(), kGame, "1.0",
            {{"deep/dir/a.bin", Bytes(1000, 1)}, {"z.bin", Bytes(32 << 20, 2)}});
    LocalService service(root.Path());
    ASSERT_TRUE(service.Running());
    TempDir target;
    // Unlike in the first test, "game" does not exist yet, so the install folder itself is
    // expected among the created folders.
    const fs::path install = target.Path() / "game";
    const std::string narrow = install.string();
    const std::u16string folder(narrow.begin(), narrow.end());
    CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance();

    g_last = 0;
    g_stopWhenTransferring = true;
    ASSERT_TRUE(manager->StartDownload(kGame, folder.c_str(), &OnProgress, nullptr, nullptr));
    ASSERT_TRUE(WaitForLast());
    // Cleared so that the second job is not stopped as well.
    g_stopWhenTransferring = false;
    ASSERT_EQ(g_last, Cancelled);

    SetDownloadHandlerFactory(&NoHandler);
    g_last = 0;
    // The stopped job may still be ending; its registration is gone already.
    ASSERT_TRUE(manager->StartDownload(kGame, folder.c_str(), &OnProgress, nullptr, nullptr));
    ASSERT_TRUE(WaitForLast());
    // Restores the default factory once the second job has ended.
    SetDownloadHandlerFactory(nullptr);
    EXPECT_EQ(g_last, HandlerFailed);
    CTalvikNetworkService::GetInstance()->StopWorkers();

    const CreatedPaths created = manager->TakeCreatedPaths(kGame);
    // The record holds what the stopped first job created, even though a second job was started
    // for the same game.
    EXPECT_EQ(created.folders, (std::vector<std::string>{install.string(),
                                                         (install / "deep").string(),
                                                         (install / "deep/dir").string()}));
    // Only a.bin's presence is checked; the partly transferred z.bin is not asserted either way.
    EXPECT_NE(std::find(created.files.begin(), created.files.end(),
                        (install / "deep/dir/a.bin").string()),
              created.files.end());
    CTalvikNetworkService::GetInstance(true);
    CTalvikGameDownloadManager::GetInstance(true);
}

}  // namespace
