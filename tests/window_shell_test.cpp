#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/window_shell.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteScript(const fs::path& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// A scratch folder, a desktop folder and a PATH holding only our stand-in programs.
class WindowShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quillane-shell-XXXXXX";
        m_root = mkdtemp(tmpl);
        fs::create_directories(m_root / "desktop");
        fs::create_directories(m_root / "bin");
        m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("QUILLANE_DESKTOP_DIR", (m_root / "desktop").c_str(), 1);
        setenv("PATH", ((m_root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("QUILLANE_DESKTOP_DIR");
        setenv("PATH", m_oldPath.c_str(), 1);
        fs::remove_all(m_root);
    }
    // Hides every real picker and wine: PATH holds only bin/.
    void IsolatePath() { setenv("PATH", (m_root / "bin").c_str(), 1); }

    static bool WaitFor(const fs::path& path)
    {
        for (int i = 0; i < 200 && !fs::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(path);
    }

    fs::path m_root;
    std::string m_oldPath;
};

TEST_F(WindowShell, ShortcutIsReplacedNotDuplicated)
{
    const std::u16string install = u"/games/my pbe";
    ASSERT_TRUE(CreateDesktopShortcut(install + u"/talvik/talvik.exe", u"Talvik加速器", u"", u"-e=7", u""));
    ASSERT_TRUE(CreateDesktopShortcut(install + u"/talvik/talvik.exe", u"Talvik加速器", u"", u"-e=7", u""));
    int count = 0;
    for (const auto& entry : fs::directory_iterator(m_root / "desktop")) {
        ++count;
        EXPECT_EQ(entry.path().filename().string(), "Talvik加速器.desktop");
    }
    EXPECT_EQ(count, 1);
    const std::string text = ReadFile(m_root / "desktop" / "Talvik加速器.desktop");
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Talvik加速器\n"), std::string::npos);
    EXPECT_NE(text.find("Exec=wine \"/games/my pbe/talvik/talvik.exe\" \"-e=7\"\n"), std::string::npos);
    EXPECT_NE(text.find("Path=/games/my pbe/talvik\n"), std::string::npos);
    EXPECT_EQ(text.find("Comment="), std::string::npos);  // empty description: no comment
    EXPECT_EQ(text.find("Icon="), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((m_root / "desktop" / "Talvik加速器.desktop").c_str(), &st), 0);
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
    for (const Case& c : cases) {
        ASSERT_TRUE(CreateDesktopShortcut(c.target, u"LeagueClient", u"desc $x", u"", u"icon.png"));
        const std::string text = ReadFile(m_root / "desktop" / "LeagueClient.desktop");
        EXPECT_NE(text.find(c.path), std::string::npos) << text;
        EXPECT_NE(text.find("Comment=desc $x\n"), std::string::npos);
        EXPECT_NE(text.find("Icon=icon.png\n"), std::string::npos);
    }
}

TEST_F(WindowShell, ShortcutQuotesSpecialCharactersAndFailsWithoutDesktop)
{
    ASSERT_TRUE(CreateDesktopShortcut(u"/g/a\"b$c%d/run", u"x", u"", u"", u""));
    const std::string text = ReadFile(m_root / "desktop" / "x.desktop");
    EXPECT_NE(text.find("Exec=\"/g/a\\\"b\\$c%%d/run\"\n"), std::string::npos) << text;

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

    WriteScript(m_root / "bin" / "zenity", "exit 1\n");  // cancelled
    EXPECT_EQ(PickInstallFolder(nullptr), u"");
}

TEST_F(WindowShell, AcceleratorStartsThroughWineInItsFolderOnlyWhenPresent)
{
    IsolatePath();
    const fs::path log = m_root / "wine.log";
    WriteScript(m_root / "bin" / "wine",
                "{ pwd; printf '%s\\n' \"$@\"; } > '" + log.string() + ".tmp'; /bin/mv '" + log.string() +
                    ".tmp' '" + log.string() + "'\n");
    const fs::path install = m_root / "install dir";
    fs::create_directories(install / "talvik");
    const std::string narrow = install.string();
    const std::u16string wide(narrow.begin(), narrow.end());

    StartAccelerator(wide);  // no talvik.exe yet
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(log));

    std::ofstream(install / "talvik" / "talvik.exe") << "x";
    StartAccelerator(wide);
    ASSERT_TRUE(WaitFor(log));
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
    EXPECT_FALSE(StartDetached((install / "Riot Client").string(), "RiotClientServices.exe"));
}

}  // namespace
