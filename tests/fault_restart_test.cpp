// quillane-cli killed with SIGKILL in the middle of a large file, then started again: no file
// may show under its final name unless whole, and the second run completes the game.

#include <gtest/gtest.h>

#include "download/game_downloader.h"
#include "fault_fixture.h"

namespace {

using namespace fault_test;

pid_t StartCli(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        std::vector<char*> argv = {const_cast<char*>(QUILLANE_CLI_EXE)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Bytes written so far into a transfer file larger than above bytes (the transfer of a file
// bigger than every other one); 0 when none exists.
std::uintmax_t TransferBytes(const fs::path& folder, std::uintmax_t above)
{
    std::error_code ec;
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::uintmax_t size = entry.file_size(ec);
        if (!ec && size > above && IsTransferFileName(entry.path().filename().string()))
            bytes = std::max(bytes, size);
    }
    return bytes;
}

TEST(FaultRestart, KilledClientLeavesNoPartAsWholeAndARestartCompletes)
{
    const unsigned seed = FaultSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempDir root;
    constexpr std::size_t kBig = 24 << 20;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a first.bin", Bytes(100000, 1)}, {"big.bin", Bytes(kBig, 2)}, {"last.bin", Bytes(5000, 3)}};
    Publish(root.Path(), 7301, "1.0", files);
    // 384 pauses of 2 ms: the big file takes about a second, long enough to be caught midway.
    FaultService service(root.Path(), {"--chunk-pause-ms", "2"});
    ASSERT_TRUE(service.Running());
    Site site;
    const std::vector<std::string> args = {"download", "--game", "7301", "--dir",
                                           site.Install().string()};

    for (int round = 0; round < 3; ++round) {
        const std::uintmax_t killAt = 1 + random() % (kBig - (1 << 20));
        SCOPED_TRACE("kill after " + std::to_string(killAt) + " bytes");
        const pid_t pid = StartCli(args);
        ASSERT_GT(pid, 0);
        bool killed = false;
        for (int i = 0; i < 20000 && !killed; ++i) {
            if (TransferBytes(site.Install(), files[0].second.size()) >= killAt) {
                kill(pid, SIGKILL);
                killed = true;
            } else {
                usleep(500);
            }
        }
        EXPECT_EQ(Wait(pid), 128 + SIGKILL);
        ASSERT_TRUE(killed);
        const InstallCheck check = CheckInstall(site.Install(), files);
        EXPECT_TRUE(check.broken.empty()) << Describe(check);
        EXPECT_FALSE(fs::exists(site.Install() / "big.bin"));
        EXPECT_TRUE(ReadFile(site.Install() / "a first.bin") == files[0].second) << "a first.bin whole";
    }

    EXPECT_EQ(Wait(StartCli(args)), 0);
    const InstallCheck check = CheckInstall(site.Install(), files);
    EXPECT_EQ(check.whole, files.size()) << Describe(check);
    EXPECT_TRUE(check.leftovers.empty()) << Describe(check);
    EXPECT_TRUE(site.OutsideUnchanged());
}

}  // namespace
