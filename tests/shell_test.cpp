/*
 * Exercises the shell helpers against real processes and files: SplitCommandLine against a table
 * of quoting cases, RunProcess against a copied argument-printing program, and the environment,
 * folder and file helpers against a temporary folder. The RunProcessTest fixture copies the
 * printer into a folder and file name with spaces, points it at the temporary folder through
 * PRINT_ARGS_DIR, and reads back what it wrote there. That is the NUL-separated working folder and
 * arguments, plus the list of descriptors it started with. Environment changes go through
 * ScopedEnv, so PATH and the printer settings are put back when each fixture ends.
 */
#include "util/shell.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/file_descriptor.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct SplitCase {
    std::string commandLine;
    std::vector<std::string> args;
};

TEST(SplitCommandLine, FollowsWindowsQuotingRules)
{
    // Backslashes stay literal unless a quote follows them. Two before a quote become one, and the
    // quote still delimits, so p "a\\" b gives a\. Three become one plus a literal quote, so
    // a\\\"b gives a\"b. Inside quotes, "" yields one literal quote, and a missing closing quote
    // runs to the end of the line.
    const SplitCase cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"  prog \t a   b  ", {"prog", "a", "b"}},
        {"", {}},
        {"   ", {}},
        {"\"C:\\Program Files\\x.exe\" /q", {"C:\\Program Files\\x.exe", "/q"}},
        {"pro\"g na\"me x", {"prog name", "x"}},
        {"C:\\dir\\p.exe a\\\\b", {"C:\\dir\\p.exe", "a\\\\b"}},
        {"p a\\\"b", {"p", "a\"b"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p \"a\\\\\" b", {"p", "a\\", "b"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},
        {"p \"\" x", {"p", "", "x"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p \"unterminated arg", {"p", "unterminated arg"}},
        {"dism.exe /norestart /online /enable-feature /featurename:netfx3",
         {"dism.exe", "/norestart", "/online", "/enable-feature", "/featurename:netfx3"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(SplitCommandLine(c.commandLine), c.args);
    }
}

// Runs the argument printer copied under a name and folder chosen by the test.
class RunProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The printer writes its record under PRINT_ARGS_DIR; the sleep variable is cleared so a
        // value in the test's environment cannot delay it.
        m_env.Set("PRINT_ARGS_DIR", m_temp.Path());
        m_env.Unset("PRINT_ARGS_SLEEP_MS");
        fs::create_directories(m_temp / "bin dir");
        m_program = m_temp / "bin dir/print args";
        fs::copy_file(PRINT_ARGS_PATH, m_program);
    }

    // The recorded folder and arguments, or nothing when the program did not run.
    std::vector<std::string> Record()
    {
        const std::string file = m_temp / "print args.out";
        if (!test_support::FileExists(file))
            return {};
        std::vector<std::string> parts;
        std::string part;
        // Each part ends at a NUL byte, and any text after the last NUL is not returned. The first
        // part is the child's working folder, the rest its arguments without the program.
        for (char c : test_support::ReadFile(file)) {
            if (c == '\0') {
                parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        return parts;
    }

    // "number target" lines of the descriptors the program was started with.
    std::map<int, std::string> Descriptors()
    {
        std::ifstream in(m_temp / "print args.out.fds");
        std::map<int, std::string> fds;
        int fd = -1;
        std::string target;
        // Reading stops at the first pair that does not parse or at end of file, so a missing file
        // gives an empty map.
        while (in >> fd >> target)
            fds[fd] = target;
        return fds;
    }

    test_support::TempDir m_temp;
    test_support::ScopedEnv m_env;
    std::string m_program;
};

TEST_F(RunProcessTest, ArgumentsAndFolderReachTheChildUnchanged)
{
    const std::string folder = m_temp / "工作 folder";
    fs::create_directories(folder);
    // After quoting, c\"d gives c"d, "e\\" gives e\, "" gives an empty argument, the doubled
    // quotes give x "y" z, and a trailing backslash with no quote after it stays as it is.
    const std::string commandLine =
        "\"" + m_program + "\" \"a b\" c\\\"d \"e\\\\\" \"\" 中文 \"x \"\"y\"\" z\" tail\\";
    ASSERT_TRUE(RunProcess(commandLine, 0, folder, true, 0));
    EXPECT_EQ(Record(), (std::vector<std::string>{folder, "a b", "c\"d", "e\\", "", "中文",
                                                  "x \"y\" z", "tail\\"}));
}

TEST_F(RunProcessTest, EmptyFolderRunsInTheCallersFolderAndWaits)
{
    m_env.Set("PRINT_ARGS_SLEEP_MS", "300");
    ASSERT_TRUE(RunProcess("\"" + m_program + "\" x", 0, "", true, 1));
    // Waiting means the record is complete on return.
    EXPECT_EQ(Record(), (std::vector<std::string>{fs::current_path().string(), "x"}));
}

TEST_F(RunProcessTest, ProgramIsFoundOnPath)
{
    // The bare program name contains a space, so it is quoted and the whole quoted name is what
    // PATH is searched for; ScopedEnv restores PATH afterwards.
    m_env.Set("PATH", (m_temp / "bin dir") + ":" + std::getenv("PATH"));
    ASSERT_TRUE(RunProcess("\"print args\" /q /norestart", 0, "", true, 0));
    EXPECT_EQ(Record(), (std::vector<std::string>{fs::current_path().string(), "/q", "/norestart"}));
}

TEST_F(RunProcessTest, NotWaitingReturnsBeforeTheChildEnds)
{
    m_env.Set("PRINT_ARGS_SLEEP_MS", "500");
    ASSERT_TRUE(RunProcess("\"" + m_program + "\" later", 0, "", false, 0));
    // With a 500 ms sleep the printer has not written its record yet when RunProcess returns, so
    // an empty Record shows the call did not wait.
    EXPECT_TRUE(Record().empty());
}

// Descriptors of the caller that are not close-on-exec (a file, a socket, a pipe) stay behind;
// a hidden program has standard input, output and error on /dev/null.
TEST_F(RunProcessTest, ChildGetsOnlyItsStandardDescriptors)
{
    FileDescriptor file(open((m_temp / "open-file").c_str(), O_WRONLY | O_CREAT, 0600));
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    FileDescriptor pipeRead(pipeEnds[0]);
    FileDescriptor pipeWrite(pipeEnds[1]);
    ASSERT_TRUE(file.Valid() && socket.Valid());
    // Only the file's flag is checked, but socket() and pipe() without their CLOEXEC flags also
    // give descriptors that survive exec, so a leak would show as a number above 2.
    ASSERT_EQ(fcntl(file.Get(), F_GETFD) & FD_CLOEXEC, 0);

    for (const std::uint16_t show : {std::uint16_t{0}, std::uint16_t{1}}) {
        SCOPED_TRACE(show);
        // The record is removed before each run, so a non-empty Record proves this run started the
        // printer.
        fs::remove(m_temp / "print args.out");
        ASSERT_TRUE(RunProcess("\"" + m_program + "\" x", 0, "", true, show));
        ASSERT_FALSE(Record().empty());
        const std::map<int, std::string> fds = Descriptors();
        std::vector<int> numbers;
        for (const auto& [fd, target] : fds)
            numbers.push_back(fd);
        EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
        if (show == 0) {
            for (const auto& [fd, target] : fds)
                EXPECT_EQ(target, "/dev/null") << fd;
        }
    }
}

TEST_F(RunProcessTest, FailuresToStartReturnFalse)
{
    // Each case fails for a different reason: no program, an empty quoted name, a name not on
    // PATH, a path to no file, and a path to a folder.
    const std::string cases[] = {
        "",
        "\"\" x",
        "quillane-no-such-program /q",
        "\"" + (m_temp / "missing.exe") + "\" /q",
        "\"" + (m_temp / "bin dir") + "\"",  // a folder
    };
    for (const std::string& commandLine : cases) {
        SCOPED_TRACE(commandLine);
        EXPECT_FALSE(RunProcess(commandLine, 0, "", true, 0));
    }
    EXPECT_FALSE(RunProcess("\"" + m_program + "\" x", 0, m_temp / "no such folder", true, 0));
    EXPECT_TRUE(Record().empty());
}

TEST(ShellHelpers, EnvironmentLookupKeepsTheBufferLimit)
{
    test_support::ScopedEnv env;
    // Unset and empty both give nullopt; the value must fit a 260-character buffer with its
    // terminator, so 259 characters pass and 260 do not.
    const struct {
        std::optional<std::string> value;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"/srv/data", "/srv/data"},
        {std::string(259, 'x'), std::string(259, 'x')},
        {std::string(260, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.value)
            env.Set("QUILLANE_TEST_VALUE", *c.value);
        else
            env.Unset("QUILLANE_TEST_VALUE");
        EXPECT_EQ(GetEnvironmentText("QUILLANE_TEST_VALUE"), c.expected);
    }
}

TEST(ShellHelpers, FoldersFilesAndReadOnly)
{
    test_support::TempDir temp;
    const std::string deep = temp / "a/b c/深/";
    EXPECT_FALSE(PathExists(deep));
    // 0 means success, including when the whole tree already exists; every missing level is made,
    // here three of them, with a space and a non-ASCII name.
    EXPECT_EQ(CreateFolderTree(deep), 0);
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(CreateFolderTree(deep), 0);  // already there
    EXPECT_NE(CreateFolderTree(""), 0);

    const std::string file = temp / "a/file";
    std::ofstream(file) << "x";
    EXPECT_TRUE(PathExists(file));
    EXPECT_NE(CreateFolderTree(file), 0);
    EXPECT_NE(CreateFolderTree(file + "/below"), 0);

    // Mode 0454 lacks only owner write; ClearReadOnly adds exactly that bit, giving 0654, and
    // leaves the group and other bits alone.
    ASSERT_EQ(chmod(file.c_str(), 0454), 0);
    EXPECT_TRUE(IsReadOnly(file));
    ClearReadOnly(file);
    EXPECT_FALSE(IsReadOnly(file));
    EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0654));  // other bits kept
    ClearReadOnly(temp / "missing");  // nothing to read: skipped
    EXPECT_FALSE(PathExists(temp / "missing"));

    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    // The file is 0444, yet its contents are replaced; the binary read checks the \r\n bytes are
    // written as given.
    EXPECT_TRUE(ReplaceFileContents(file, "new\r\n"));  // replaced, read-only or not
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new\r\n");
    EXPECT_FALSE(ReplaceFileContents(temp / "no folder/file", "x"));
    EXPECT_FALSE(ReplaceFileContents(temp / "a", "x"));  // a folder stays a folder
    EXPECT_TRUE(fs::is_directory(temp / "a"));

    EXPECT_TRUE(RemoveFile(file));
    EXPECT_FALSE(PathExists(file));
    EXPECT_FALSE(RemoveFile(file));
}

}  // namespace
