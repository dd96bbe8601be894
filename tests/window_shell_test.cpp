#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/folder_picker.h"
#include "app/window_shell.h"
#include "tests/support/session_bus.h"
#include "util/text_conv.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a shell command line; its exit code and what it printed.
std::pair<int, std::string> RunCommand(const std::string& command)
{
    std::string out;
    // The command goes through /bin/sh, so callers quote paths themselves; the tests wrap them in
    // single quotes.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {-1, out};
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = pclose(pipe);
    // A child killed by a signal, like a failed popen, reports -1, so only a real exit status can
    // equal 0.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void WriteScript(const fs::path& path, const std::string& body)
{
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions change below.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // owner_all replaces the mode with rwx for the owner only, which makes the script runnable
    // through PATH.
    fs::permissions(path, fs::perms::owner_all);
}

// A scratch folder, a desktop folder and a PATH holding only our stand-in programs.
class WindowShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quillane-shell-XXXXXX";
        // mkdtemp fills in the XXXXXX in tmpl itself, so each test gets its own folder.
        m_root = mkdtemp(tmpl);
        fs::create_directories(m_root / "desktop");
        fs::create_directories(m_root / "bin");
        m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("QUILLANE_DESKTOP_DIR", (m_root / "desktop").c_str(), 1);
        setenv("PATH", ((m_root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        // No session bus unless a test starts its own: the choosers on PATH answer.
        m_bus = std::make_unique<test_support::EnvOverride>("DBUS_SESSION_BUS_ADDRESS",
                                                            "unix:path=" + (m_root / "no-bus").string());
    }
    void TearDown() override
    {
        // The bus override is dropped first, before the rest of the environment is put back.
        m_bus.reset();
        unsetenv("QUILLANE_DESKTOP_DIR");
        setenv("PATH", m_oldPath.c_str(), 1);
        fs::remove_all(m_root);
    }
    // Hides every real picker and wine: PATH holds only bin/.
    void IsolatePath() { setenv("PATH", (m_root / "bin").c_str(), 1); }

    static bool WaitFor(const fs::path& path)
    {
        // Polls every 10 ms up to 200 times, about two seconds, for a background process to
        // produce its record.
        for (int i = 0; i < 200 && !fs::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(path);
    }

    fs::path m_root;
    std::string m_oldPath;
    std::unique_ptr<test_support::EnvOverride> m_bus;
};

TEST_F(WindowShell, ShortcutIsReplacedNotDuplicated)
{
    const std::u16string install = u"/games/my pbe";
    // The second call, with identical arguments, must overwrite the first launcher rather than add
    // a numbered copy.
    ASSERT_TRUE(CreateDesktopShortcut(install + u"/talvik/talvik.exe", u"Talvik加速器", u"", u"-e=7", u""));
    ASSERT_TRUE(CreateDesktopShortcut(install + u"/talvik/talvik.exe", u"Talvik加速器", u"", u"-e=7", u""));
    int count = 0;
    for (const auto& entry : fs::directory_iterator(m_root / "desktop")) {
        ++count;
        // The file name is the display name plus .desktop, and the non-ASCII letters are kept as
        // they are.
        EXPECT_EQ(entry.path().filename().string(), "Talvik加速器.desktop");
    }
    EXPECT_EQ(count, 1);
    const std::string text = ReadFile(m_root / "desktop" / "Talvik加速器.desktop");
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Talvik加速器\n"), std::string::npos);
    // The target path and the argument are each double-quoted, so the blank in "my pbe" stays
    // inside one argument.
    EXPECT_NE(text.find("Exec=wine \"/games/my pbe/talvik/talvik.exe\" \"-e=7\"\n"), std::string::npos);
    EXPECT_NE(text.find("Path=/games/my pbe/talvik\n"), std::string::npos);
    EXPECT_EQ(text.find("Comment="), std::string::npos);  // empty description: no comment
    EXPECT_EQ(text.find("Icon="), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((m_root / "desktop" / "Talvik加速器.desktop").c_str(), &st), 0);
    // Desktops only run launchers that are marked executable, so the owner's execute bit must be
    // set.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(WindowShell, WorkingFolderIsTargetUpToLastSeparator)
{
    struct Case {
        std::u16string target;
        std::string path;
    } cases[] = {
        // The game's empty subfolder doubles the separator; the working folder keeps one.
        {u"/games/pbe//LeagueClient.exe", "Path=/games/pbe/\n"},
        {u"LeagueClient.exe", "Path=LeagueClient.exe\n"},
    };
    // Both cases write the same name, LeagueClient.desktop, so each pass overwrites the previous
    // launcher and reads back its own.
    for (const Case& c : cases) {
        ASSERT_TRUE(CreateDesktopShortcut(c.target, u"LeagueClient", u"desc $x", u"", u"icon.png"));
        const std::string text = ReadFile(m_root / "desktop" / "LeagueClient.desktop");
        EXPECT_NE(text.find(c.path), std::string::npos) << text;
        // The $ in the description is expected verbatim: Comment and Icon are not quoted the way
        // Exec is.
        EXPECT_NE(text.find("Comment=desc $x\n"), std::string::npos);
        EXPECT_NE(text.find("Icon=icon.png\n"), std::string::npos);
    }
}

// Every launcher is read the way desktops read it: desktop-file-validate accepts it, and GLib's
// launcher ("gio launch") starts the target with exactly the path and argument that were given,
// in the target's folder. The stand-in wine records what it was started with.
TEST_F(WindowShell, LaunchersForAwkwardFoldersAreAcceptedAndStartTheExactTarget)
{
    const fs::path started = m_root / "started";
    // The record is written to .tmp and then renamed, so WaitFor never sees a half-written file.
    WriteScript(m_root / "bin" / "wine", "{ pwd; printf '%s\\n' \"$@\"; } > '" + started.string() + ".tmp'\n"
                                         "mv '" + started.string() + ".tmp' '" + started.string() + "'\n");
    // Each name holds characters that the desktop Exec syntax or a shell treats specially ($,
    // backquote, double quote, backslash, %, ;, =), repeated or trailing blanks, or non-ASCII
    // letters.
    const std::string folders[] = {
        "my games",   "a$HOME$b", "back`tick`", "say \"hi\"", "back\\slash", "100% done",
        "游戏 文件夹", "mixed $`\"\\% 夹", "two  blanks ", "semi;colon=equals",
    };
    for (const std::string& name : folders) {
        SCOPED_TRACE(name);
        const fs::path folder = m_root / "games" / name / "talvik";
        fs::create_directories(folder);
        const std::string target = (folder / "talvik.exe").string();
        std::ofstream(target) << "x";
        ASSERT_TRUE(CreateDesktopShortcut(NarrowToWide(target, kCpThreadAcp), u"Talvik加速器", u"note \\ $x",
                                          u"-e=7", u""));
        const fs::path launcher = m_root / "desktop" / "Talvik加速器.desktop";

        // 2>&1 folds the validator's complaints into the captured text, so they can be searched
        // for "error" and shown on failure.
        const auto [validateCode, validateOut] = RunCommand("desktop-file-validate '" + launcher.string() + "' 2>&1");
        EXPECT_EQ(validateCode, 0) << validateOut << ReadFile(launcher);
        EXPECT_EQ(validateOut.find("error"), std::string::npos) << validateOut << ReadFile(launcher);

        // The previous folder's record is removed first, so WaitFor can only succeed on this
        // launch's record.
        fs::remove(started);
        const auto [launchCode, launchOut] = RunCommand("gio launch '" + launcher.string() + "' 2>&1");
        ASSERT_EQ(launchCode, 0) << launchOut << ReadFile(launcher);
        ASSERT_TRUE(WaitFor(started)) << ReadFile(launcher);
        // Expected lines: the working folder (the launcher's Path), then the target, then -e=7,
        // each as one argument with no quoting left over.
        EXPECT_EQ(ReadFile(started), folder.string() + "\n" + target + "\n-e=7\n") << ReadFile(launcher);
    }

    // The desktop folder is pointed at a folder that does not exist: the call must fail and must
    // not create it.
    setenv("QUILLANE_DESKTOP_DIR", (m_root / "missing").c_str(), 1);
    EXPECT_FALSE(CreateDesktopShortcut(u"/g/run", u"y", u"", u"", u""));
    EXPECT_FALSE(fs::exists(m_root / "missing"));
}

TEST_F(WindowShell, PickerResultOrEmpty)
{
    IsolatePath();
    EXPECT_EQ(PickInstallFolder(nullptr), u"");  // no picker on PATH

    const fs::path args = m_root / "args";
    WriteScript(m_root / "bin" / "zenity",
                "printf '%s\\n' \"$@\" > '" + args.string() + "'\necho '/home/u/游戏'\n");
    EXPECT_EQ(PickInstallFolder(nullptr), u"/home/u/游戏");
    const std::string seen = ReadFile(args);
    EXPECT_NE(seen.find("--directory\n"), std::string::npos);
    EXPECT_NE(seen.find("--title=请选择游戏安装路径\n"), std::string::npos);

    // A non-zero exit, as on cancel, must yield an empty result even though a picker exists.
    WriteScript(m_root / "bin" / "zenity", "exit 1\n");  // cancelled
    EXPECT_EQ(PickInstallFolder(nullptr), u"");
}

// The desktop portal comes first: asked for a folder, modal, for the owner window; its answer,
// a cancel by the user, or a request withdrawn by the caller. Without a portal on the bus,
// zenity is attached to the owner window; without any chooser, the caller learns so.
TEST_F(WindowShell, PortalChooserFirstThenZenityAttachedToTheOwner)
{
    IsolatePath();
    const fs::path zenityArgs = m_root / "zenity-args";
    WriteScript(m_root / "bin" / "zenity", "printf '%s\\n' \"$@\" > '" + zenityArgs.string() + "'\necho /from/zenity\n");
    const std::string record = (m_root / "portal-record").string();
    {
        test_support::SessionBus bus;
        ASSERT_TRUE(bus.Running());
        const std::string answer = "/home/u/游 戏/#100%";
        {
            test_support::FakePortal portal(FAKE_PORTAL_PATH, record, answer);
            ASSERT_TRUE(portal.Running());
            // The owner window 0x5a0001 reaches the portal in hex as x11:5a0001, and zenity below
            // in decimal as --attach=5898241.
            const FolderChoice choice = ChooseFolder(0x5a0001, nullptr);
            EXPECT_TRUE(choice.chooserFound);
            EXPECT_EQ(choice.folder, NarrowToWide(answer, kCpThreadAcp));
            const std::string seen = ReadFile(record);
            // rfind with position 0 checks that the record starts with this prefix.
            EXPECT_EQ(seen.rfind("parent=x11:5a0001|title=请选择游戏安装路径|handle_token=quillane", 0), 0u) << seen;
            EXPECT_NE(seen.find(";directory=true;modal=true;\n"), std::string::npos) << seen;
        }
        {
            test_support::FakePortal portal(FAKE_PORTAL_PATH, record, "-");
            ASSERT_TRUE(portal.Running());
            const FolderChoice choice = ChooseFolder(0, nullptr);
            EXPECT_TRUE(choice.chooserFound);
            EXPECT_EQ(choice.folder, u"");
        }
        {
            // Withdrawn while the user still chooses: returns without the answer.
            test_support::FakePortal portal(FAKE_PORTAL_PATH, record, "/late", true);
            ASSERT_TRUE(portal.Running());
            // The record is removed, so its reappearance shows the request reached the portal
            // before cancel is set.
            fs::remove(record);
            std::atomic<bool> cancel{false};
            std::thread withdraw([&] {
                WaitFor(record);
                cancel = true;
            });
            const FolderChoice choice = ChooseFolder(0, &cancel);
            withdraw.join();
            EXPECT_EQ(choice.folder, u"");
            portal.Release();
        }
        EXPECT_FALSE(fs::exists(zenityArgs));  // the portal answered every time

        // A bus without a portal: zenity, attached to the owner window.
        const FolderChoice choice = ChooseFolder(0x5a0001, nullptr);
        EXPECT_TRUE(choice.chooserFound);
        EXPECT_EQ(choice.folder, u"/from/zenity");
        EXPECT_NE(ReadFile(zenityArgs).find("--attach=" + std::to_string(0x5a0001) + "\n"), std::string::npos);
    }
    fs::remove(m_root / "bin" / "zenity");
    // The bus has ended and zenity is removed, so no chooser of either kind remains.
    const FolderChoice none = ChooseFolder(0, nullptr);
    EXPECT_FALSE(none.chooserFound);
    EXPECT_EQ(none.folder, u"");
}

TEST_F(WindowShell, AcceleratorStartsThroughWineInItsFolderOnlyWhenPresent)
{
    IsolatePath();
    const fs::path log = m_root / "wine.log";
    // /bin/mv is written out in full because the isolated PATH holds only bin/.
    WriteScript(m_root / "bin" / "wine",
                "{ pwd; printf '%s\\n' \"$@\"; } > '" + log.string() + ".tmp'; /bin/mv '" + log.string() +
                    ".tmp' '" + log.string() + "'\n");
    const fs::path install = m_root / "install dir";
    fs::create_directories(install / "talvik");
    const std::string narrow = install.string();
    // Widening byte by byte is enough here, because the scratch path and "install dir" are ASCII.
    const std::u16string wide(narrow.begin(), narrow.end());

    StartAccelerator(wide);  // no talvik.exe yet
    // Waiting 100 ms gives a wrongly started process time to leave its log, before its absence is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(log));

    std::ofstream(install / "talvik" / "talvik.exe") << "x";
    StartAccelerator(wide);
    ASSERT_TRUE(WaitFor(log));
    // Wine must run in the talvik folder, with the full path of talvik.exe as its only argument.
    EXPECT_EQ(ReadFile(log), (install / "talvik").string() + "\n" + (install / "talvik" / "talvik.exe").string() + "\n");
}

TEST_F(WindowShell, GameLauncherNeedsItsFolderAndWine)
{
    IsolatePath();
    const fs::path install = m_root / "pbe";
    fs::create_directories(install);
    const std::string narrow = install.string();
    const std::u16string wide(narrow.begin(), narrow.end());
    const fs::path log = m_root / "wine.log";
    WriteScript(m_root / "bin" / "wine", "pwd > '" + log.string() + ".tmp'; /bin/mv '" + log.string() + ".tmp' '" + log.string() + "'\n");

    // The launcher lives in a client subfolder; without it, the call must start nothing.
    StartGameLauncher(wide);  // no "Riot Client" folder: nothing starts
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(log));

    fs::create_directories(install / "Riot Client");
    std::ofstream(install / "Riot Client" / "RiotClientServices.exe") << "x";
    StartGameLauncher(wide);
    ASSERT_TRUE(WaitFor(log));
    EXPECT_EQ(ReadFile(log), (install / "Riot Client").string() + "\n");

    // Without wine nothing can run a Windows program, so nothing is started.
    fs::remove(log);
    fs::remove(m_root / "bin" / "wine");
    // StartDetached is asked directly, since it reports whether it started anything.
    EXPECT_FALSE(StartDetached((install / "Riot Client").string(), "RiotClientServices.exe"));
}

}  // namespace
