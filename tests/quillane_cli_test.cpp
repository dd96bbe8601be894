#include <filesystem>

#include <gtest/gtest.h>

#include "download_fixture.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_sink.h"

namespace {

using namespace engine_test;

struct CliRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
};

// Runs quillane-cli with its output on a pipe (not a terminal); optionally sends SIGINT once
// the given text has appeared on its output. With withErrors, standard error joins the output.
CliRun RunCli(const std::vector<std::string>& args, const std::string& interruptAfter = {},
              bool withErrors = false)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (withErrors)
            dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv = {const_cast<char*>(QUILLANE_CLI_EXE)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    CliRun run;
    bool interrupted = false;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        run.out.append(buffer, static_cast<std::size_t>(n));
        if (!interruptAfter.empty() && !interrupted &&
            run.out.find(interruptAfter) != std::string::npos) {
            kill(pid, SIGINT);
            interrupted = true;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TEST(QuillaneCli, DownloadsAGameAndExitsZero)
{
    TempDir root, install;
    Publish(root.Path(), 7001, "1.0", {{"bin/game.bin", Bytes(300000, 1)}, {"a b.txt", "x"}});
    LocalService service(root.Path());
    ASSERT_TRUE(service.Running());
    test_support::UdpSink sink;
    test_support::ScopedEnv env;
    env.Set("QUILLANE_EVENT_PORT", std::to_string(sink.Port()));
    const CliRun run = RunCli({"download", "--game", "7001", "--dir", install.Path().string()});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(ReadFile(install.Path() / "bin" / "game.bin"), Bytes(300000, 1));
    EXPECT_EQ(ReadFile(install.Path() / "a b.txt"), "x");
    EXPECT_NE(run.out.find("preparing\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("completed\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(kKey), std::string::npos);
    // Both status events leave before the program ends, the end event included.
    ASSERT_TRUE(sink.WaitForCount(2));
    const std::vector<std::string> events = sink.Datagrams();
    ASSERT_EQ(events.size(), 2u);
    const auto end = test_support::UdpSink::Inflate(events[1]);
    ASSERT_TRUE(end.has_value());
    EXPECT_NE(end->find("\"download_end\""), std::string::npos) << *end;
    EXPECT_NE(end->find("\"is_download_complete\": 1"), std::string::npos) << *end;
}

TEST(QuillaneCli, CtrlCStopsTheJob)
{
    TempDir root, install;
    LocalService service(root.Path());  // nothing published: the job waits between attempts
    ASSERT_TRUE(service.Running());
    const CliRun run = RunCli({"download", "--game", "7002", "--dir", install.Path().string()},
                              "downloading game 7002 into");
    EXPECT_EQ(run.status, 130) << run.out;
    EXPECT_NE(run.out.find("cancelled\n"), std::string::npos) << run.out;
}

TEST(QuillaneCli, BadArgumentsExitTwo)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"download"}, {"download", "--game", "x", "--dir", "/tmp"},
          {"download", "--game", "1"}, {"upload", "--game", "1", "--dir", "/tmp"}})
        EXPECT_EQ(RunCli(args).status, 2);
}

// Characters the game's settings files cannot carry; nothing is created, the text names it.
TEST(QuillaneCli, RefusesAFolderTheSettingsFilesCannotCarry)
{
    test_support::TempDir root;
    const struct {
        std::string name;
        const char* named;
    } cases[] = {
        {"a\"b", "holds '\"',"},
        {"a\\b", "holds '\\',"},
        {"a\nb", "holds control character 0x0a,"},
        {"a\tb", "holds control character 0x09,"},
    };
    for (const auto& c : cases) {
        const std::string dir = root.Path() + "/" + c.name + "/pbe";
        const CliRun run = RunCli({"download", "--game", "25516", "--dir", dir}, {}, true);
        EXPECT_EQ(run.status, 2) << c.name;
        EXPECT_NE(run.out.find(c.named), std::string::npos) << run.out;
        EXPECT_FALSE(std::filesystem::exists(root.Path() + "/" + c.name)) << c.name;
    }
}

}  // namespace
