/*
 * Tests that completing a PBEDownloadHandler download writes an installs JSON file and a product
 * settings YAML file with exact bytes, under a data folder chosen from the environment. The
 * HandlerEnv fixture supplies a temporary root, environment overrides and a record of programs the
 * handler starts. Several handler behaviours are covered: UTF-8 output (also under a GBK locale),
 * how read-only files are treated, keeping the old file when a write fails, and starting a
 * prerequisite program only for the Download kind. The rest check how the data folder is resolved
 * and that nothing is written when no folder can be used.
 */
#include "handlers/pbe_download_handler.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/handler_env.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "util/text_conv.h"

namespace fs = std::filesystem;

namespace {

// Arguments the prerequisite program is expected to be started with; compared against what the
// fixture recorded for that program.
const std::vector<std::string> kNetFx3Args = {"/norestart", "/online", "/enable-feature",
                                              "/featurename:netfx3"};

// Puts CRLF between lines and none after the last, so a trailing empty element yields a final
// CRLF: {"a", "b", ""} gives "a\r\nb\r\n".
std::string JoinCrLf(const std::vector<std::string>& lines)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i)
        text += (i ? "\r\n" : "") + lines[i];
    return text;
}

// Exact installs file text: three-space indents, every key naming the same executable path, and a
// final CRLF from the trailing empty element.
std::string ExpectedInstalls(const std::string& jsonExecutable)
{
    return JoinCrLf({"{",
                     "   \"patchlines\" : {",
                     "      \"KeystoneFoundationLiveWin\" : \"" + jsonExecutable + "\"",
                     "   },",
                     "   \"rc_default\" : \"" + jsonExecutable + "\",",
                     "   \"rc_live\" : \"" + jsonExecutable + "\"",
                     "}",
                     ""});
}

// Exact settings file text: the leading empty element makes the text begin with CRLF, and the
// absence of a trailing one means it ends without a line break.
std::string ExpectedSettings(const std::string& install, const std::string& client)
{
    std::vector<std::string> lines = {"",
                                      "auto_patching_enabled_by_player: false",
                                      "dependencies:",
                                      "    Direct X 9:",
                                      "        hash: \"\"",
                                      "        phase: \"Imported\"",
                                      "        version: \"1.0.0\"",
                                      "locale_data:",
                                      "    available_locales:"};
    // All nineteen locales, in the fixed order the file is compared against.
    for (const char* locale : {"cs_CZ", "de_DE", "el_GR", "en_AU", "en_GB", "en_US", "es_AR",
                               "es_ES", "es_MX", "fr_FR", "hu_HU", "it_IT", "ja_JP", "ko_KR",
                               "pl_PL", "pt_BR", "ro_RO", "ru_RU", "tr_TR"})
        lines.push_back(std::string("    - \"") + locale + "\"");
    // Literals are wrapped in std::string so every element of the braced list has the same type as
    // the concatenated ones; otherwise no single initializer_list type could be deduced.
    for (const std::string& line :
         {std::string("    default_locale: \"en_US\""), std::string("patching_policy: \"manual\""),
          std::string("patchline_patching_ask_policy: \"ask\""),
          "product_install_full_path: \"" + install + "\"",
          "product_install_root: \"" + client + "\"", std::string("settings:"),
          std::string("    create_shortcut: false"), std::string("    create_uninstall_key: true"),
          std::string("    locale: \"zh_CN\""),
          std::string("shortcut_name: \"League of Legends PBE.lnk\""),
          std::string("should_repair: false")})
        lines.push_back(line);
    return JoinCrLf(lines);
}

// The paths below assume the handler's data folder lies under m_temp/ProgramData.
class PBEHandlerTest : public ::testing::Test {
protected:
    std::string DataFolder() const { return m_machine.m_temp / "ProgramData/Riot Games"; }
    std::string InstallsFile() const { return DataFolder() + "/RiotClientInstalls.json"; }
    std::string SettingsFile() const
    {
        return DataFolder() +
               "/Metadata/league_of_legends.pbe/league_of_legends.pbe.product_settings.yaml";
    }

    // Gives each test its temporary root, its environment overrides and the record of started
    // programs.
    HandlerEnv m_machine;
};

// Both files carry the path as the same UTF-8 text.
TEST_F(PBEHandlerTest, MetadataFilesAreByteExact)
{
    // Each UTF-16 install path with the text both files should carry; backslashes turn into
    // slashes, as in D:\Games\PBE becoming D:/Games/PBE.
    const struct {
        std::u16string install;
        std::string written;  // as both files carry it
    } cases[] = {
        {u"/games/PBE", "/games/PBE"},
        {u"/home/u/my games/PBE", "/home/u/my games/PBE"},
        {u"/游戏/英雄 联盟", "/\xE6\xB8\xB8\xE6\x88\x8F/\xE8\x8B\xB1\xE9\x9B\x84 \xE8\x81\x94\xE7\x9B\x9F"},
        {u"D:\\Games\\PBE", "D:/Games/PBE"},
        {u"/g/\U0001F600 \u00e9", "/g/\xF0\x9F\x98\x80 \xC3\xA9"},  // a surrogate pair in UTF-16
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // Starting each case from an empty tree keeps a previous case's files from satisfying the
        // checks.
        fs::remove_all(m_machine.m_temp / "ProgramData");
        PBEDownloadHandler handler(25516, c.install, Download);
        handler.OnDownloadComplete();
        // The installs file names the client executable under the install path; the settings file
        // gets the install path and its client subfolder.
        EXPECT_EQ(HandlerEnv::ReadFile(InstallsFile()),
                  ExpectedInstalls(c.written + "/Riot Client/RiotClientServices.exe"));
        EXPECT_EQ(HandlerEnv::ReadFile(SettingsFile()),
                  ExpectedSettings(c.written, c.written + "/Riot Client"));
    }
}

// Under a GBK locale the path passes through GBK on its way, and both files still carry UTF-8.
// The locale is made with localedef; the writing runs in a fresh process of this test program
// (the locale's code set is read once per process).
TEST_F(PBEHandlerTest, MetadataFilesAreUtf8UnderAGbkLocale)
{
    // The threadsafe style runs the death test in a freshly started copy of this test program,
    // which reads LC_ALL anew.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A LOCPATH that already holds a compiled zh_CN.GBK is reused rather than compiling the locale
    // again.
    const char* made = std::getenv("LOCPATH");
    // Stays empty unless localedef has to run, so a temporary folder exists only when needed.
    std::optional<test_support::TempDir> locales;  // made here, reused by the fresh process
    test_support::ScopedEnv env;
    if (made == nullptr || !fs::exists(fs::path(made) / "zh_CN.GBK/LC_CTYPE")) {
        locales.emplace();
        const std::string command =
            "localedef -c -i zh_CN -f GBK '" + (*locales / "zh_CN.GBK") + "' 2>&1";
        // If localedef is missing or fails, the test stops here and prints the command with a hint
        // about the package.
        ASSERT_EQ(std::system(command.c_str()), 0) << command << " (package locales)";
        env.Set("LOCPATH", locales->Path());
    }
    // LC_ALL overrides every other locale variable and is inherited by the process that runs the
    // block below.
    env.Set("LC_ALL", "zh_CN.GBK");
    const std::string written =
        "/\xE6\xB8\xB8\xE6\x88\x8F/\xE8\x8B\xB1\xE9\x9B\x84 \xE8\x81\x94\xE7\x9B\x9F";
    // The child exits with 3 when the locale's code set is not GBK, 1 when a file differs and 0
    // when both match; only 0 passes, and the empty pattern accepts any error output.
    EXPECT_EXIT(
        {
            if (CodePageCharset(kCpThreadAcp) != "GBK") {
                std::fprintf(stderr, "locale code set %s\n", CodePageCharset(kCpThreadAcp).c_str());
                // _Exit skips destructors and exit handlers, so no fixture teardown runs in the
                // child.
                std::_Exit(3);
            }
            {
                PBEDownloadHandler handler(25516, u"/游戏/英雄 联盟", Download);
                handler.OnDownloadComplete();
            }
            const bool same =
                HandlerEnv::ReadFile(InstallsFile()) ==
                    ExpectedInstalls(written + "/Riot Client/RiotClientServices.exe") &&
                HandlerEnv::ReadFile(SettingsFile()) ==
                    ExpectedSettings(written, written + "/Riot Client");
            if (!same)
                std::fprintf(stderr, "written:\n%s\n", HandlerEnv::ReadFile(InstallsFile()).c_str());
            fs::remove_all(m_machine.m_temp.Path());
            std::_Exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A read-only installs file still ends up with the new content, while a read-only settings file
// keeps its old text.
TEST_F(PBEHandlerTest, ReadOnlyInstallsFileIsReplacedReadOnlySettingsAreKept)
{
    HandlerEnv::WriteFile(InstallsFile(), "old installs");
    HandlerEnv::WriteFile(SettingsFile(), "old settings");
    // Both files are made read-only after being written, so the handler finds them already
    // present.
    ASSERT_EQ(chmod(InstallsFile().c_str(), 0444), 0);
    ASSERT_EQ(chmod(SettingsFile().c_str(), 0444), 0);

    PBEDownloadHandler handler(25516, u"/games/PBE", Download);
    handler.OnDownloadComplete();
    EXPECT_EQ(HandlerEnv::ReadFile(InstallsFile()),
              ExpectedInstalls("/games/PBE/Riot Client/RiotClientServices.exe"));
    EXPECT_EQ(HandlerEnv::ReadFile(SettingsFile()), "old settings");

    // A writable settings file is overwritten in place.
    ASSERT_EQ(chmod(SettingsFile().c_str(), 0644), 0);
    // The same handler object writes again; this time the settings file is writable and gets the
    // new text.
    handler.OnDownloadComplete();
    EXPECT_EQ(HandlerEnv::ReadFile(SettingsFile()), ExpectedSettings("/games/PBE", "/games/PBE/Riot Client"));
    // directory_iterator does not descend, so only the top of the data folder is searched for
    // leftover names containing ".tmp-".
    for (const auto& entry : fs::directory_iterator(DataFolder()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
}

// With file size capped, the new installs content cannot be written, and the old file must stay as
// it was with no temporary files left behind.
TEST_F(PBEHandlerTest, FailedWriteKeepsTheOldInstallsFile)
{
    HandlerEnv::WriteFile(InstallsFile(), "old installs");
    // Files may grow to 16 bytes only: the new content cannot be written.
    rlimit saved{};
    // The current limits are saved so they can be restored once the handler is done.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
    // process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // "old installs" is 12 bytes and was written before the cap; the expected new installs text is
    // far longer than 16 bytes.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    {
        // Scoped so the handler has finished its work before the limit is lifted.
        PBEDownloadHandler handler(25516, u"/games/PBE", Download);
        handler.OnDownloadComplete();
    }
    // Restored before the checks so reading and test output are not capped.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(HandlerEnv::ReadFile(InstallsFile()), "old installs");
    for (const auto& entry : fs::directory_iterator(DataFolder()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
}

// The Download kind starts the prerequisite program before downloading; the Update kind starts
// nothing, leaves an existing installs file alone, but still writes the settings file.
TEST_F(PBEHandlerTest, DownloadStartsThePrerequisiteUpdateDoesNot)
{
    {
        PBEDownloadHandler handler(25516, u"/games/PBE", Download);
        handler.OnBeforeDownload();
        // A second call must not add a second launch.
        handler.OnBeforeDownload();  // at most one task
    }  // the destructor waits for it
    EXPECT_EQ(m_machine.Started("dism.exe"), kNetFx3Args);
    // Removing the record makes the later check see only what the Update handler starts.
    fs::remove(m_machine.m_temp / "records/dism.exe.out");

    HandlerEnv::WriteFile(InstallsFile(), "kept");
    {
        PBEDownloadHandler handler(25516, u"/games/PBE", Update);
        handler.OnBeforeDownload();
        handler.OnDownloadComplete();
    }
    EXPECT_FALSE(m_machine.Started("dism.exe"));
    EXPECT_EQ(HandlerEnv::ReadFile(InstallsFile()), "kept");
    EXPECT_EQ(HandlerEnv::ReadFile(SettingsFile()), ExpectedSettings("/games/PBE", "/games/PBE/Riot Client"));
}

TEST_F(PBEHandlerTest, MissingPrerequisiteProgramIsIgnored)
{
    // With PATH pointing nowhere the prerequisite program cannot be found, and the handler must
    // still write its files.
    m_machine.m_env.Set("PATH", "/nonexistent");
    PBEDownloadHandler handler(25516, u"/games/PBE", Download);
    handler.OnBeforeDownload();
    handler.OnDownloadComplete();
    EXPECT_FALSE(HandlerEnv::ReadFile(InstallsFile()).empty());
}

// ProgramData wins when set and non-empty; otherwise an absolute XDG_DATA_HOME; otherwise
// HOME/.local/share; with none of them, the result is empty.
TEST_F(PBEHandlerTest, DataFolderFollowsProgramDataThenXdg)
{
    const std::string t = m_machine.m_temp.Path();
    const struct {
        const char* programData;
        const char* xdgDataHome;
        const char* home;
        std::string expected;
    } cases[] = {
        {"/srv/pd", "/srv/xdg", "/home/u", "/srv/pd/Riot Games"},
        {nullptr, "/srv/xdg", "/home/u", "/srv/xdg/Riot Games"},
        {"", "/srv/xdg", "/home/u", "/srv/xdg/Riot Games"},
        {nullptr, nullptr, "/home/u", "/home/u/.local/share/Riot Games"},
        {nullptr, "relative", "/home/u", "/home/u/.local/share/Riot Games"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        // A null value means the variable is removed rather than set to empty, since the empty
        // ProgramData case behaves differently.
        auto set = [this](const char* name, const char* value) {
            if (value)
                m_machine.m_env.Set(name, value);
            else
                m_machine.m_env.Unset(name);
        };
        set("ProgramData", c.programData);
        set("XDG_DATA_HOME", c.xdgDataHome);
        set("HOME", c.home);
        // Called as a static method, so no handler is needed to resolve the folder.
        EXPECT_EQ(RiotGamesDownloadHandler::GetRiotGamesDataPath(), c.expected);
    }

    // After the last case HOME is unset too, so only the absolute XDG_DATA_HOME can supply the
    // folder.
    m_machine.m_env.Unset("ProgramData");
    m_machine.m_env.Set("XDG_DATA_HOME", t + "/xdg");
    PBEDownloadHandler handler(25516, u"/games/PBE", Download);
    handler.OnDownloadComplete();
    EXPECT_TRUE(fs::exists(t + "/xdg/Riot Games/RiotClientInstalls.json"));
    EXPECT_TRUE(fs::exists(t + "/xdg/Riot Games/Metadata/league_of_legends.pbe/"
                               "league_of_legends.pbe.product_settings.yaml"));
}

// With no usable data folder nothing is written, neither relative to the working directory nor at
// the filesystem root.
TEST_F(PBEHandlerTest, NoUsableDataFolderWritesNothing)
{
    const std::string t = m_machine.m_temp.Path();
    // Kept to show the handler does not change the working directory.
    const std::string before = fs::current_path();
    m_machine.m_env.Unset("ProgramData");
    m_machine.m_env.Unset("HOME");
    {
        PBEDownloadHandler handler(25516, u"/games/PBE", Download);
        handler.OnDownloadComplete();
    }
    // An empty data path must not turn into relative file names or names under the root.
    EXPECT_FALSE(fs::exists("RiotClientInstalls.json"));
    EXPECT_FALSE(fs::exists("Metadata"));
    EXPECT_FALSE(fs::exists("/Metadata/league_of_legends.pbe"));

    // A folder that cannot be created (a file stands in the way).
    HandlerEnv::WriteFile(t + "/blocked", "file");
    m_machine.m_env.Set("ProgramData", t + "/blocked");
    {
        PBEDownloadHandler handler(25516, u"/games/PBE", Download);
        handler.OnDownloadComplete();
    }
    // The blocking file keeps its content.
    EXPECT_EQ(HandlerEnv::ReadFile(t + "/blocked"), "file");
    EXPECT_EQ(fs::current_path(), before);
}

}  // namespace
