/*
 * Runs the quillane-cli executable end to end against local services from the fault fixture that
 * serve published game content. RunCli starts the program with standard output on a pipe and
 * errors in a file, can send SIGINT once a condition on the output holds, and returns the status
 * with both texts. The tests check the exit codes the program uses: 0 for success, 1 for a broken
 * install or too little space, 2 for bad arguments, 3 for an unreachable service and 130 after
 * Ctrl-C. They also check installed files, request counts per file and the compressed UDP status
 * events collected through QUILLANE_EVENT_PORT. One test drives the program through a
 * pseudo-terminal to see the progress bar, and another tests the install_check CRC helpers
 * directly.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <functional>
#include <map>

#include "download/game_downloader.h"
#include "fault_fixture.h"
#include "tools/install_check.h"
#include "tests/support/child_process.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_sink.h"

namespace {

using namespace fault_test;

// Result of one run; a default CliRun has status -1, which is what RunCli returns when the pipe
// cannot be made.
struct CliRun {
    int status = -1;  // exit status, or 128 + signal
    // out collects standard output as it arrives; err is the error file read after the program has
    // ended.
    std::string out;
    std::string err;
};

// Runs quillane-cli with its output on a pipe (not a terminal) and its errors in a file; sends
// SIGINT once interruptWhen (checked as output arrives and every 5 ms) holds. A run that has
// not ended after two minutes is killed.
CliRun RunCli(const std::vector<std::string>& args,
              const std::function<bool(const std::string& out)>& interruptWhen)
{
    // The error file lives in a temporary folder that is removed when RunCli returns, after it has
    // been read.
    TempDir errDir;
    const fs::path errFile = errDir.Path() / "stderr";
    int out[2];
    // O_CLOEXEC keeps these pipe ends from leaking into programs started later.
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    test_support::ChildOptions options;
    options.args = {QUILLANE_CLI_EXE};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stdoutFd = out[1];
    options.errorOutput = errFile;
    const pid_t pid = test_support::StartChild(options);
    // The parent's copy of the write end must be closed, or read would never return end-of-file
    // and the loop would run until the deadline.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        ADD_FAILURE() << "quillane-cli could not be started";
        return {};
    }
    CliRun run;
    bool interrupted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        // Checked on every pass, whether or not output arrived, and SIGINT is sent at most once.
        if (interruptWhen && !interrupted && interruptWhen(run.out)) {
            kill(pid, SIGINT);
            interrupted = true;
        }
        // On timeout the program is killed and WaitChild below still reaps it.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "quillane-cli did not end in time";
            break;
        }
        pollfd ready{out[0], POLLIN, 0};
        // The 5 ms timeout bounds how long a condition that has become true waits before it is
        // checked.
        if (poll(&ready, 1, 5) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        // End of file, once every writer has closed the pipe, or a read error ends the loop.
        if (n <= 0)
            break;
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    run.status = test_support::WaitChild(pid);
    run.err = ReadFile(errFile);
    return run;
}

// Same; SIGINT once the given text has appeared on the output.
CliRun RunCli(const std::vector<std::string>& args, const std::string& interruptAfter = {})
{
    if (interruptAfter.empty())
        return RunCli(args, std::function<bool(const std::string&)>());
    return RunCli(args, [&](const std::string& out) {
        return out.find(interruptAfter) != std::string::npos;
    });
}

// Every line of text parsed as a JSON object; a line that is not one fails the test.
std::vector<Json::Value> JsonLines(const std::string& text)
{
    std::vector<Json::Value> values;
    std::istringstream in(text);
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(in, line)) {
        Json::Value value;
        std::string errors;
        std::istringstream stream(line);
        EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors) && value.isObject())
            << "not a JSON object: " << line;
        values.push_back(value);
    }
    return values;
}

TEST(QuillaneCli, DownloadsAGameAndExitsZero)
{
    TempDir root, install;
    // Game 7001 at version 1.0, one file with a space in its name.
    Publish(root.Path(), 7001, "1.0", {{"bin/game.bin", Bytes(300000, 1)}, {"a b.txt", "x"}});
    LocalService service(root.Path());
    ASSERT_TRUE(service.Running());
    test_support::UdpSink sink;
    test_support::ScopedEnv env;
    // The program sends its status events to the sink's port.
    env.Set("QUILLANE_EVENT_PORT", std::to_string(sink.Port()));
    const CliRun run = RunCli({"download", "--game", "7001", "--dir", install.Path().string()});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(ReadFile(install.Path() / "bin" / "game.bin"), Bytes(300000, 1));
    EXPECT_EQ(ReadFile(install.Path() / "a b.txt"), "x");
    EXPECT_NE(run.out.find("preparing\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("completed\n"), std::string::npos) << run.out;
    // The progress bar is drawn only on a terminal, and a pipe is not one.
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << "no progress bar off a terminal";
    // kKey, the value passed elsewhere as QUILLANE_SIGNING_KEY, must never be printed.
    EXPECT_EQ(run.out.find(kKey), std::string::npos);
    // Both status events leave before the program ends, the end event included.
    ASSERT_TRUE(sink.WaitForCount(2));
    const std::vector<std::string> events = sink.Datagrams();
    // Exactly two datagrams; the second is the end event, which Inflate decompresses, giving no
    // value when it cannot.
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
    // 130 is 128 plus SIGINT's number 2.
    EXPECT_EQ(run.status, 130) << run.out;
    EXPECT_NE(run.out.find("cancelled\n"), std::string::npos) << run.out;
}

TEST(QuillaneCli, BadArgumentsExitTwo)
{
    // Missing command, missing flags, a non-numeric game, an unknown command, verify with
    // download-only flags, repair without a game, and --version followed by more words each give
    // 2.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"download"}, {"download", "--game", "x", "--dir", "/tmp"},
          {"download", "--game", "1"}, {"upload", "--game", "1", "--dir", "/tmp"},
          {"verify", "--game", "1"}, {"verify", "--game", "1", "--dir", "/tmp", "--update"},
          {"verify", "--game", "1", "--dir", "/tmp", "--no-space-check"},
          {"repair", "--dir", "/tmp"}, {"--version", "download"}})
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
        // The bad name sits two levels above the install folder, so the check below shows that not
        // even the parent is created.
        const std::string dir = root.Path() + "/" + c.name + "/pbe";
        const CliRun run = RunCli({"download", "--game", "25516", "--dir", dir});
        EXPECT_EQ(run.status, 2) << c.name;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(root.Path() + "/" + c.name)) << c.name;
    }
}

TEST(InstallCheck, FileCrcAndCrcTexts)
{
    TempDir dir;
    // 3145745 bytes.
    const std::string big = Bytes((3 << 20) + 17, 5);  // more than one read block
    const struct {
        std::string bytes;
        std::uint32_t crc;
    } files[] = {{"123456789", 0xCBF43926u},
                 {"", 0u},
                 {big, static_cast<std::uint32_t>(crc32_z(
                           0, reinterpret_cast<const Bytef*>(big.data()), big.size()))}};
    for (const auto& file : files) {
        WriteFile(dir.Path() / "f", file.bytes);
        std::string error;
        EXPECT_EQ(install_check::FileCrc32((dir.Path() / "f").string(), error),
                  std::optional<std::uint32_t>(file.crc))
            << file.bytes.size() << " bytes";
    }
    std::string error;
    // A missing file gives no value and a non-empty error text.
    EXPECT_FALSE(install_check::FileCrc32((dir.Path() / "none").string(), error));
    EXPECT_FALSE(error.empty());

    // Accepted only as exactly eight hex digits in either case; seven or nine digits, a non-hex
    // letter, empty text, a leading space and a 0x prefix are all refused.
    const std::pair<const char*, bool> texts[] = {
        {"cbf43926", true}, {"CBF43926", true}, {"cbf4392", false}, {"cbf439260", false},
        {"cbf4392g", false}, {"", false}, {" bf43926", false}, {"0x f4392", false}};
    for (const auto& [text, valid] : texts)
        EXPECT_EQ(install_check::IsCrcText(text), valid) << "'" << text << "'";
}

TEST(QuillaneCli, VerifyReportsEachBrokenFileAndRepairMakesTheInstallWhole)
{
    TempDir root;
    Site site;
    const std::string install = site.Install().string();
    const std::vector<std::pair<std::string, std::string>> files = {
        {"data/a.bin", Bytes(200000, 11)},
        {"data/b.bin", Bytes(150000, 12)},
        {"c d.txt", "the text of c"},
        {"e.bin", Bytes(70000, 13)}};
    Publish(root.Path(), 7101, "1.0", files);
    LocalService service(root.Path());
    ASSERT_TRUE(service.Running());
    test_support::UdpSink sink;
    test_support::ScopedEnv env;
    env.Set("QUILLANE_EVENT_PORT", std::to_string(sink.Port()));
    const std::vector<std::string> game = {"--game", "7101", "--dir", install};
    // Appends the game and folder flags after the command, then the optional flag:
    // command({"download"}, "--json") gives download --game 7101 --dir <install> --json.
    auto command = [&](std::vector<std::string> args, const char* extra = nullptr) {
        args.insert(args.end(), game.begin(), game.end());
        if (extra)
            args.push_back(extra);
        return args;
    };

    // A download with --json: only JSON objects on standard output, one per status change and
    // per speed report.
    const CliRun download = RunCli(command({"download"}, "--json"));
    ASSERT_EQ(download.status, 0) << download.out << download.err;
    std::vector<std::string> statuses;
    Json::Value lastStatus;
    for (const Json::Value& line : JsonLines(download.out)) {
        // Every line carries all seven keys, whatever its type.
        for (const char* key :
             {"type", "status", "downloaded", "total", "progress", "speed_kib", "seconds_left"})
            EXPECT_TRUE(line.isMember(key)) << key << " in " << line;
        if (line["type"] == "status") {
            statuses.push_back(line["status"].asString());
            lastStatus = line;
        } else {
            EXPECT_EQ(line["type"], "speed") << line;
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"preparing", "downloading", "installing",
                                                  "completed"}));
    // Sum of the four file sizes, 420013 bytes; "the text of c" is 13 bytes.
    EXPECT_EQ(lastStatus["downloaded"].asUInt64(), 200000u + 150000u + 13u + 70000u);
    EXPECT_EQ(lastStatus["total"], lastStatus["downloaded"]);
    EXPECT_EQ(lastStatus["progress"].asDouble(), 1.0);

    const CliRun whole = RunCli(command({"verify"}));
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_NE(whole.out.find("4 files"), std::string::npos) << whole.out;
    EXPECT_NE(whole.out.find("all whole"), std::string::npos) << whole.out;

    // One file deleted, one truncated, one with a byte flipped (same size).
    fs::remove(site.Install() / "data" / "a.bin");
    // Shortened to 1000 bytes, reported below as actual_size.
    fs::resize_file(site.Install() / "data" / "b.bin", 1000);
    std::string text = files[2].second;
    // The length stays the same, so only the CRC can reveal the change.
    text[4] ^= 0x20;
    WriteFile(site.Install() / "c d.txt", text);

    const CliRun broken = RunCli(command({"verify"}, "--json"));
    // Verify exits with 1 when it finds any problem.
    EXPECT_EQ(broken.status, 1) << broken.out << broken.err;
    std::map<std::string, std::string> problems;
    for (const Json::Value& line : JsonLines(broken.out)) {
        EXPECT_EQ(line["type"], "problem") << line;
        // path is always the install folder joined with the relative file name.
        EXPECT_EQ(line["path"].asString(), install + "/" + line["file"].asString());
        problems[line["file"].asString()] = line["problem"].asString();
        if (line["file"] == "data/b.bin") {
            EXPECT_EQ(line["actual_size"].asUInt64(), 1000u);
        }
        if (line["file"] == "c d.txt") {
            // The expected CRC is given as eight characters of text.
            EXPECT_EQ(line["expected_crc"].asString().size(), 8u);
        }
    }
    // e.bin is untouched and so is not reported.
    EXPECT_EQ(problems, (std::map<std::string, std::string>{{"data/a.bin", "missing"},
                                                            {"data/b.bin", "wrong_size"},
                                                            {"c d.txt", "crc_mismatch"}}));
    const CliRun told = RunCli(command({"verify"}));
    EXPECT_EQ(told.status, 1);
    // Plain output pads each problem name to a fixed column before the full path.
    for (const std::string& line : {"missing       " + install + "/data/a.bin",
                                    "wrong size    " + install + "/data/b.bin (1000 bytes",
                                    "CRC mismatch  " + install + "/c d.txt"})
        EXPECT_NE(told.out.find(line), std::string::npos) << line << " in " << told.out;

    const CliRun repair = RunCli(command({"repair"}));
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    EXPECT_NE(repair.out.find("repairing 3 files"), std::string::npos) << repair.out;
    EXPECT_NE(repair.out.find("after repair, 4 files"), std::string::npos) << repair.out;
    const InstallCheck check = CheckInstall(site.Install(), files);
    EXPECT_EQ(check.whole, files.size()) << Describe(check);
    EXPECT_TRUE(check.leftovers.empty()) << Describe(check);
    // Only the three broken files were fetched again.
    EXPECT_EQ(service.CountRequests("/data/a.bin"), 2u);
    EXPECT_EQ(service.CountRequests("/data/b.bin"), 2u);
    EXPECT_EQ(service.CountRequests("/c%20d.txt"), 2u);
    EXPECT_EQ(service.CountRequests("/e.bin"), 1u);
    EXPECT_EQ(RunCli(command({"verify"})).status, 0);
    // The repair sent its begin and end events like a download.
    ASSERT_TRUE(sink.WaitForCount(4));
    const auto end = test_support::UdpSink::Inflate(sink.Datagrams()[3]);
    ASSERT_TRUE(end.has_value());
    EXPECT_NE(end->find("\"is_download_complete\": 1"), std::string::npos) << *end;
}

TEST(QuillaneCli, InterruptedRepairLeavesEachFileAsItWasOrWhole)
{
    TempDir root;
    Site site;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"big.bin", Bytes(24 << 20, 21)}, {"small.bin", Bytes(5000, 22)}};
    Publish(root.Path(), 7102, "1.0", files);
    // 384 pauses of 2 ms: the big file takes about a second, long enough to be caught midway.
    FaultService service(root.Path(), {"--chunk-pause-ms", "2"});
    ASSERT_TRUE(service.Running());
    std::string damaged = files[0].second;
    damaged[12345] ^= 1;
    WriteFile(site.Install() / "big.bin", damaged);

    // Interrupted once the big file's transfer has received a first MiB.
    auto transferred = [&](const std::string&) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(site.Install(), ec))
            // Only big.bin's transfer file grows past a MiB.
            if (IsTransferFileName(entry.path().filename().string()) &&
                entry.file_size(ec) > (1u << 20))
                return true;
        return false;
    };
    const CliRun run =
        RunCli({"repair", "--game", "7102", "--dir", site.Install().string()}, transferred);
    // The repair was stopped by SIGINT.
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    const std::string big = ReadFile(site.Install() / "big.bin");
    // Never a partial file: big.bin is either still the damaged copy or fully replaced.
    EXPECT_TRUE(big == damaged || big == files[0].second) << "big.bin as it was or whole";
    // small.bin may not have been fetched before the interrupt; if it exists it must be whole.
    if (fs::exists(site.Install() / "small.bin")) {
        EXPECT_EQ(ReadFile(site.Install() / "small.bin"), files[1].second);
    }
    // No transfer files are left behind after the interrupt.
    EXPECT_TRUE(CheckInstall(site.Install(), files).leftovers.empty());
    EXPECT_TRUE(site.OutsideUnchanged());
}

TEST(QuillaneCli, RepairRetriesAFailedTransfer)
{
    TempDir root;
    Site site;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.bin", Bytes(30000, 51)}, {"b.bin", Bytes(40000, 52)}};
    Publish(root.Path(), 7106, "1.0", files);
    WriteFile(site.Install() / "a.bin", files[0].second);
    LocalService service(root.Path(), {"/b.bin"});  // the first request of b.bin gets 500
    ASSERT_TRUE(service.Running());
    const CliRun run = RunCli({"repair", "--game", "7106", "--dir", site.Install().string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // One failed request and one retry that succeeded.
    EXPECT_EQ(service.Statuses("/b.bin"), (std::vector<int>{500, 200}));
    // a.bin was already whole, so the repair never requested it.
    EXPECT_EQ(service.CountRequests("/a.bin"), 0u);
    const InstallCheck check = CheckInstall(site.Install(), files);
    EXPECT_EQ(check.whole, files.size()) << Describe(check);
    EXPECT_TRUE(check.leftovers.empty()) << Describe(check);
}

TEST(QuillaneCli, FullFileSystemIsRefusedBeforeAnyFileRequest)
{
    TempDir root;
    Publish(root.Path(), 7103, "1.0", {{"big.bin", Bytes(2 << 20, 31)}});
    LocalService service(root.Path());
    ASSERT_TRUE(service.Running());
    for (const char* command : {"download", "repair"}) {
        SCOPED_TRACE(command);
        TempDir base;
        // 1 MiB (1048576 bytes) is too small for the 2097152-byte file, and the error text must
        // quote both numbers.
        TmpfsMount small(base.Path(), "size=1m");
        if (!small.Mounted())
            GTEST_SKIP() << "needs root to mount a 1 MiB tmpfs";
        const std::string install = (base.Path() / "install").string();
        const CliRun run = RunCli({command, "--game", "7103", "--dir", install});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("not enough free space"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("(2097152 bytes) to download"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("(1048576 bytes) free"), std::string::npos) << run.err;
        // Space is checked before any file is requested.
        EXPECT_EQ(service.CountRequests("/big.bin"), 0u);
        EXPECT_FALSE(fs::exists(base.Path() / "install" / "big.bin"));
    }
}

TEST(QuillaneCli, VerifyAndRepairWithoutServiceExitThree)
{
    // A loopback port nobody listens on.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(probe);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    test_support::ScopedEnv env;
    env.Set("QUILLANE_SERVICE_URL", url);
    env.Set("QUILLANE_TIME_URL", url + "/");
    env.Set("QUILLANE_SIGNING_KEY", kKey);
    TempDir install;
    for (const char* command : {"verify", "repair"}) {
        const CliRun run = RunCli({command, "--game", "7104", "--dir", install.Path().string()});
        // 3 is the exit code when the service cannot be reached.
        EXPECT_EQ(run.status, 3) << command << ": " << run.out << run.err;
        EXPECT_NE(run.err.find("could not be reached"), std::string::npos) << run.err;
    }
}

TEST(QuillaneCli, DrawsTheProgressBarOnATerminal)
{
    TempDir root, install;
    Publish(root.Path(), 7105, "1.0", {{"slow.bin", Bytes(2 << 20, 41)}});
    // 32 pauses of 20 ms: the transfer lasts several of the display's 100 ms ticks.
    FaultService service(root.Path(), {"--chunk-pause-ms", "20"});
    ASSERT_TRUE(service.Running());
    int terminal = -1;
    // The child gets a pseudo-terminal as its standard streams, so the program sees a terminal and
    // draws its bar.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string dir = install.Path().string();
        execl(QUILLANE_CLI_EXE, QUILLANE_CLI_EXE, "download", "--game", "7105", "--dir",
              dir.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit keeps the child from running the test's own code.
        _exit(127);
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO once the program has ended
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(terminal);
    int status = 0;
    // Reaps the child so its exit status can be checked.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // A carriage return, the erase-to-end-of-line escape and the bar's opening bracket begin each
    // redraw.
    EXPECT_NE(out.find("\r\033[K["), std::string::npos) << out;
    EXPECT_NE(out.find("] "), std::string::npos) << out;
    EXPECT_EQ(ReadFile(install.Path() / "slow.bin"), Bytes(2 << 20, 41));
}

TEST(QuillaneCli, VersionIsTheProjectVersion)
{
    const CliRun run = RunCli({"--version"});
    EXPECT_EQ(run.status, 0);
    // QUILLANE_VERSION comes from the build, so the output must match it exactly, with one
    // newline.
    EXPECT_EQ(run.out, std::string("quillane-cli ") + QUILLANE_VERSION + "\n");
}

}  // namespace
