// quillane-cli killed with SIGKILL in the middle of a large file, then started again: no file
// may show under its final name unless whole, and the second run completes the game.

#include <gtest/gtest.h>

#include "fault_fixture.h"

namespace {

using namespace fault_test;

pid_t StartCli(const std::vector<std::string>& args)
{
    test_support::ChildOptions options;
    options.args = {QUILLANE_CLI_EXE};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.quietOutput = true;
    return test_support::StartChild(options);
}

int Wait(pid_t pid) { return test_support::WaitChild(pid); }

// Largest regular file that process pid holds open inside folder: the file it is writing now,
// whatever its name (a leftover of an earlier run is not open, so it never counts). 0 when none.
std::uintmax_t OpenFileBytes(pid_t pid, const fs::path& folder)
{
    const std::string prefix = folder.string() + "/";
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (ec || target.rfind(prefix, 0) != 0)
            continue;
        struct stat st {};
        if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes = std::max(bytes, static_cast<std::uintmax_t>(st.st_size));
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
        // Past the sizes of both small files, so only big.bin can reach it: the kill always
        // falls inside big.bin, after killAt of its bytes were written.
        const std::uintmax_t killAt = 200000 + random() % (kBig - (1 << 20));
        SCOPED_TRACE("kill after " + std::to_string(killAt) + " bytes");
        const pid_t pid = StartCli(args);
        ASSERT_GT(pid, 0);
        bool killed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!killed && std::chrono::steady_clock::now() < deadline) {
            if (OpenFileBytes(pid, site.Install()) >= killAt) {
                // Stopped first, so the size read is the size at the kill.
                kill(pid, SIGSTOP);
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
                const std::uintmax_t at = OpenFileBytes(pid, site.Install());
                EXPECT_GE(at, killAt);
                EXPECT_LT(at, kBig) << "big.bin was already whole";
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
