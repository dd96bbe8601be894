/*
 * Exercises DebugLog and the debugger channel: where the log, switch and tag come from, how switch
 * files pick an output, the shape of file and debugger lines, message cutting, and the writer
 * thread. The DebugLogTest fixture points QUILLANE_DEBUG_PROGRAM and QUILLANE_DEBUG_SWITCH_ROOT at
 * a temporary folder before each test calls Setup, which reads them. Mode 0 writes nothing, mode 1
 * writes debugger lines (shown on stderr because QUILLANE_DEBUG_OUTPUT is "1"), and mode 2 writes
 * the log file. Threads are counted through /proc/self/task, and log files are checked line by
 * line with ParseLog.
 */
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "util/debug_log.h"
#include "tests/support/env_override.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "util/debugger_output.h"

namespace fs = std::filesystem;

namespace {

using test_support::ReadFile;

// Writes a single "x"; the tests use it to create switch files.
void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Threads of this process, without those on their way out: a joined thread stays listed in
// /proc for a moment after its join returned, flagged as exiting (PF_EXITING). A first thread is
// started and joined once so that helper threads of a sanitizer runtime already exist when
// counting starts.
std::size_t ThreadCount()
{
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The last ')' ends the thread name, which may itself contain spaces or parentheses.
        const std::size_t name = text.rfind(')');
        if (name == std::string::npos)
            continue;  // gone meanwhile
        // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
        std::istringstream fields(text.substr(name + 1));
        std::string skip;
        unsigned long flags = 0;
        for (int i = 0; i < 6; ++i)
            fields >> skip;
        fields >> flags;
        // A stat file that was cut short leaves the stream failed, and that thread is not counted.
        if (fields && (flags & kExiting) == 0)
            ++n;
    }
    return n;
}

// Builds the expected debugger line: tag, pid padded to five digits, thread id in hex padded to
// five digits, level and text. For example, tag "setup", pid 1234 and thread 42 give
// "[setup(01234)] 0x0002a ERROR boom\n".
std::string DebuggerLine(const std::string& tag, const char* level, const std::string& text)
{
    char buf[2048];
    std::snprintf(buf, sizeof buf, "[%s(%05lu)] 0x%05lx %s %s\n", tag.c_str(),
                  static_cast<unsigned long>(getpid()), static_cast<unsigned long>(gettid()),
                  level, text.c_str());
    return buf;
}

struct FileLineParts {
    unsigned long threadId;
    std::string level;
    std::string text;
};

// One "[YYYY-MM-DD hh:mm:ss.mmm] TTTTT LEVEL message" line: a time stamp with digits where the
// pattern has them, a thread id of five digits or more, a level of five characters and the
// message. False when the line has another shape.
bool ParseFileLine(const std::string& line, FileLineParts& parts)
{
    // Each '0' stands for any digit, and every other character must match exactly.
    static constexpr std::string_view kStamp = "[0000-00-00 00:00:00.000] ";
    if (line.size() < kStamp.size())
        return false;
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (kStamp[i] == '0' ? !digit : line[i] != kStamp[i])
            return false;
    }
    std::size_t end = kStamp.size();
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])) != 0)
        ++end;
    const std::size_t digits = end - kStamp.size();
    // With a thread id of 12345, end is the index just past it: line[end] is the blank before the
    // level, line[end + 6] is the blank after its five characters, and the text starts at end + 7.
    if (digits < 5 || line.size() < end + 7 || line[end] != ' ' || line[end + 6] != ' ')
        return false;
    parts.threadId = std::stoul(line.substr(kStamp.size(), digits));
    parts.level = line.substr(end + 1, 5);
    parts.text = line.substr(end + 7);
    return true;
}

std::vector<FileLineParts> ParseLog(const std::string& content)
{
    std::vector<FileLineParts> lines;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        FileLineParts parts;
        const bool parsed = ParseFileLine(line, parts);
        // A malformed line fails the test but does not stop the parsing of the lines after it.
        EXPECT_TRUE(parsed) << line;
        if (parsed)
            lines.push_back(parts);
    }
    // A file that is not empty has to end with a newline, so its last line was written completely.
    EXPECT_TRUE(content.empty() || content.back() == '\n');
    return lines;
}

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_root);
        // With setup.exe as the program, Setup derives setup.log, setup.switch and the tag "setup"
        // in the same folder.
        m_env.Set("QUILLANE_DEBUG_PROGRAM", (m_dir / "setup.exe").string());
        // Machine-wide switch files (talvikdebug.txt, talvikdebug.str) are looked for in this
        // root.
        m_env.Set("QUILLANE_DEBUG_SWITCH_ROOT", m_root.string());
        m_env.Set("QUILLANE_DEBUG_OUTPUT", "1");  // the debugger channel shows without a debugger
    }
    void TearDown() override { m_log.Close(); }

    fs::path LogFile() const { return m_dir / "setup.log"; }

    // m_dir and m_root are initialised from m_temp, so it has to be declared before them.
    test_support::TempDir m_temp;
    const fs::path m_dir{m_temp.Path()};
    const fs::path m_root{m_dir / "root"};
    test_support::ScopedEnv m_env;
    DebugLog m_log{};
};

// Without a debugger the channel is quiet unless QUILLANE_DEBUG_OUTPUT is "1".
TEST(DebuggerOutput, ShowsOnlyWhenAskedForOrTraced)
{
    const struct {
        const char* value;  // null: unset
        bool shown;
    } cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"1", true}};
    test_support::ScopedEnv env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Each case changes the variable before calling DebuggerOutput, and DebuggerOutputOn has
        // to agree with what was shown.
        if (c.value)
            env.Set("QUILLANE_DEBUG_OUTPUT", c.value);
        else
            env.Unset("QUILLANE_DEBUG_OUTPUT");
        testing::internal::CaptureStderr();
        DebuggerOutput("line\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown ? "line\n" : "");
        EXPECT_EQ(DebuggerOutputOn(), c.shown);
    }

    // A child traced by this process sees a tracer; exit code 1 when it finds the channel on.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // PTRACE_TRACEME makes this test process the child's tracer; exit code 2 marks that the
        // system refused it.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(2);
        _exit(DebuggerOutputOn() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "tracing is not allowed here";
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(DebugLogTest, PathsComeFromTheProgramFile)
{
    m_log.Setup();
    EXPECT_EQ(std::string(m_log.LogPath()), (m_dir / "setup.log").string());
    EXPECT_EQ(std::string(m_log.SwitchPath()), (m_dir / "setup.switch").string());
    EXPECT_EQ(std::string(m_log.Tag()), "setup");

    m_env.Set("QUILLANE_DEBUG_PROGRAM", "/opt/x.y/quillane");
    // Each Setup call reads the environment again and recomputes the paths and the tag.
    m_log.Setup();
    EXPECT_EQ(std::string(m_log.LogPath()), "/opt/x.y/quillane.log");
    EXPECT_EQ(std::string(m_log.Tag()), "quillane");

    // Paths are cut at 259 characters.
    m_env.Set("QUILLANE_DEBUG_PROGRAM", "/" + std::string(300, 'a'));
    // Both a 300-character path and the tag derived from it come back cut to 259 characters.
    m_log.Setup();
    EXPECT_EQ(std::strlen(m_log.LogPath()), 259u);
    EXPECT_EQ(std::strlen(m_log.Tag()), 259u);
}

TEST_F(DebugLogTest, ZeroedLogDoesNothing)
{
    // Never set up: even with setup.switch present, it neither writes to stderr nor creates the
    // log.
    DebugLog zeroed{};
    EXPECT_FALSE(zeroed.IsOn());
    EXPECT_FALSE(g_debugLog.IsOn());
    Touch(m_dir / "setup.switch");
    testing::internal::CaptureStderr();
    zeroed.DebugLine(2, "%s", "boom");
    zeroed.FileLine(2, "%s", "boom");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(LogFile()));
}

struct SwitchCase {
    const char* name;
    bool programSwitch;
    bool machineTxt;
    bool machineStr;
    // 0 is off, 1 writes debugger lines (seen on stderr here), 2 writes the log file.
    int mode;
};

class DebugLogSwitchTest : public DebugLogTest,
                           public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(DebugLogSwitchTest, SwitchFilesChooseOneOutput)
{
    const SwitchCase& c = GetParam();
    if (c.programSwitch)
        Touch(m_dir / "setup.switch");
    if (c.machineTxt)
        Touch(m_root / "talvikdebug.txt");
    if (c.machineStr)
        Touch(m_root / "talvikdebug.str");

    m_log.Setup();
    EXPECT_EQ(m_log.Mode(), c.mode);
    EXPECT_EQ(m_log.IsOn(), c.mode != 0);

    testing::internal::CaptureStderr();
    if (m_log.IsOn()) {
        m_log.DebugLine(2, "%s", "boom");
        m_log.FileLine(2, "%s", "boom");
    }
    std::string err = testing::internal::GetCapturedStderr();

    // Only one output receives anything: in mode 1 FileLine writes no file, and in mode 2
    // DebugLine writes nothing to stderr.
    EXPECT_EQ(err, c.mode == 1 ? DebuggerLine("setup", "ERROR", "boom") : "");
    EXPECT_EQ(fs::exists(LogFile()), c.mode == 2);
    if (c.mode == 2) {
        auto lines = ParseLog(ReadFile(LogFile()));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].threadId, static_cast<unsigned long>(gettid()));
        EXPECT_EQ(lines[0].level, "ERROR");
        EXPECT_EQ(lines[0].text, "boom");
    }
}

// Either .txt or the program's .switch gives file mode and wins over .str; .str alone gives the
// debugger channel.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebugLogSwitchTest,
    ::testing::Values(SwitchCase{"None", false, false, false, 0},
                      SwitchCase{"ProgramSwitch", true, false, false, 2},
                      SwitchCase{"MachineTxt", false, true, false, 2},
                      SwitchCase{"MachineStrOnly", false, false, true, 1},
                      SwitchCase{"FileWinsOverStr", true, false, true, 2},
                      SwitchCase{"TxtWinsOverStr", false, true, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DebugLogTest, TextsArePassedAsDataAndLevelsKeepTheirBlanks)
{
    Touch(m_dir / "setup.switch");
    m_log.Setup();
    // The directives in the text must come out unchanged, because the text is passed as an
    // argument to "%s".
    const std::string text = "100% %s %d %n done";
    // The global log is off, which is why the file ends up with exactly four lines.
    LogError(text);  // global log is off: nothing from it
    m_log.FileLine(2, "%s", text.c_str());
    // Levels 0, 1 and 2 print as INFO, WARN and ERROR, padded with blanks to five characters.
    m_log.FileLine(0, "%s", "info");
    m_log.FileLine(1, "%s", "warn");
    m_log.FileLine(2, L"%ls", L"wide");
    std::string content = ReadFile(LogFile());
    char prefix[64];
    // The thread id is zero-padded to five digits right after the time stamp.
    std::snprintf(prefix, sizeof prefix, "] %05lu ", static_cast<unsigned long>(gettid()));
    EXPECT_NE(content.find(prefix + std::string("ERROR 100% %s %d %n done\n")), std::string::npos)
        << content;
    EXPECT_NE(content.find(" INFO  info\n"), std::string::npos);
    EXPECT_NE(content.find(" WARN  warn\n"), std::string::npos);
    EXPECT_NE(content.find(" ERROR wide\n"), std::string::npos);
    EXPECT_EQ(ParseLog(content).size(), 4u);

    // With the program switch removed and only .str present, the next Setup chooses the debugger
    // channel.
    m_log.Close();
    Touch(m_root / "talvikdebug.str");
    fs::remove(m_dir / "setup.switch");
    m_log.Setup();
    testing::internal::CaptureStderr();
    m_log.DebugLine(2, "%s", text.c_str());
    m_log.DebugLine(0, L"%ls", L"wide");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              DebuggerLine("setup", "ERROR", text) + DebuggerLine("setup", "INFO ", "wide"));
}

TEST_F(DebugLogTest, LongDebuggerMessageIsCut)
{
    Touch(m_root / "talvikdebug.str");
    m_log.Setup();
    testing::internal::CaptureStderr();
    // 5000 characters are cut down to 1023.
    m_log.DebugLine(2, "%s", std::string(5000, 'm').c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              DebuggerLine("setup", "ERROR", std::string(1023, 'm')));
}

TEST_F(DebugLogTest, WriterKeepsCallOrderAndCallerThreads)
{
    Touch(m_dir / "setup.switch");
    m_log.Setup();
    const std::size_t before = ThreadCount();
    DebugLog::StartWriter();
    EXPECT_EQ(ThreadCount(), before);  // started at the first queued record

    constexpr int kPerThread = 200;
    // Holding the mutex across both next++ and FileLine makes the order of the numbers in the file
    // the order of the calls.
    std::mutex order;
    int next = 0;
    std::vector<unsigned long> ids(2);
    auto worker = [&](int index) {
        ids[index] = static_cast<unsigned long>(gettid());
        for (int i = 0; i < kPerThread; ++i) {
            std::lock_guard<std::mutex> guard(order);
            m_log.FileLine(2, "%d %d", next++, index);
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    // Queuing records started exactly one writer thread, and it is still alive after the callers
    // are joined.
    EXPECT_EQ(ThreadCount(), before + 1);
    DebugLog::StopWriter();
    // StopWriter ends the writer thread.
    EXPECT_EQ(ThreadCount(), before);

    auto lines = ParseLog(ReadFile(LogFile()));
    ASSERT_EQ(lines.size(), 2u * kPerThread);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int seq = -1, index = -1;
        ASSERT_EQ(std::sscanf(lines[i].text.c_str(), "%d %d", &seq, &index), 2);
        // Each line's number matches its position, and its thread id belongs to the calling
        // thread, not to the writer.
        EXPECT_EQ(seq, static_cast<int>(i));
        EXPECT_EQ(lines[i].threadId, ids[index]);
    }
}

TEST_F(DebugLogTest, StopWithNothingQueuedStartsNoThread)
{
    Touch(m_dir / "setup.switch");
    m_log.Setup();
    const std::size_t before = ThreadCount();
    DebugLog::StartWriter();
    DebugLog::StopWriter();
    EXPECT_EQ(ThreadCount(), before);
    // Without a writer the line is written directly.
    m_log.FileLine(2, "%s", "direct");
    EXPECT_NE(ReadFile(LogFile()).find(" ERROR direct\n"), std::string::npos);
}

constexpr bool kSanitized = test_support::kAddressSanitizer || test_support::kThreadSanitizer;

// A writer thread that cannot start (no address space left for its stack, in a fresh child
// process, where no earlier thread left a stack to reuse): the records are written directly
// instead of waiting in a queue nobody takes.
TEST_F(DebugLogTest, WriterThatCannotStartLeavesRecordsWrittenDirectly)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers need address space of their own";
    // The threadsafe style runs the death test in a newly executed copy of the test program rather
    // than in a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Touch(m_dir / "setup.switch");
    m_log.Setup();
    auto child = [this] {
        DebugLog::StartWriter();
        // Room for small allocations, none for a thread stack of megabytes.
        unsigned long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        // Caps the address space at the current size plus 1 MiB.
        limit.rlim_cur = limit.rlim_max = pages * sysconf(_SC_PAGESIZE) + (1 << 20);
        setrlimit(RLIMIT_AS, &limit);
        for (int i = 0; i < 3; ++i)
            m_log.FileLine(2, "direct %d", i);
        // No StopWriter: what was not written by now would be lost.
        std::string text;
        for (const auto& line : ParseLog(ReadFile(LogFile())))
            text += line.text + ";";
        // The lines that reached the file are printed to stderr, where EXPECT_EXIT matches them
        // against the pattern.
        std::fprintf(stderr, "[%s]", text.c_str());
        std::error_code ec;
        // std::_Exit skips destructors, so the child removes its temporary folder itself.
        fs::remove_all(m_dir, ec);
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "\\[direct 0;direct 1;direct 2;\\]");
}

TEST_F(DebugLogTest, UnopenableLogFileDropsLines)
{
    Touch(m_root / "talvikdebug.txt");
    // The folder "missing" does not exist, so setup.log cannot be opened.
    m_env.Set("QUILLANE_DEBUG_PROGRAM", (m_dir / "missing" / "setup").string());
    m_log.Setup();
    EXPECT_EQ(m_log.Mode(), 2);
    EXPECT_TRUE(m_log.IsOn());
    testing::internal::CaptureStderr();
    m_log.DebugLine(2, "%s", "boom");
    m_log.FileLine(2, "%s", "boom");
    // Mode 2 sends nothing to stderr, so when the file cannot be opened the lines are simply lost.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
