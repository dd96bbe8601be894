/*
 * Checks what MIRMDownloadHandler does once a download completes, inside a HandlerEnv that records
 * started programs and registry writes under a temp folder. On completion the handler starts a
 * dism feature install and the prerequisites setup found under the install folder, then writes
 * five registry values. The values are written whether or not either program could run, and
 * OnBeforeDownload starts nothing.
 */
#include "handlers/mirm_download_handler.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/handler_env.h"
#include "util/registry_store.h"
#include "util/text_conv.h"

namespace fs = std::filesystem;

namespace {

const char kSetupTail[] = "/MirMG/Client/Engine/Extras/Redist/en-us/UE4PrereqSetup_x64.exe";

// Builds the stored bytes of a string value: each UTF-16 unit low byte first, including the
// terminating zero unit, so u"A" gives 41 00 00 00.
std::vector<std::uint8_t> TextValue(const std::u16string& text)
{
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : text + u'\0') {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

class MIRMHandlerTest : public ::testing::Test {
protected:
    // Checks the five values the launcher reads, their types and the order they were written in.
    void ExpectRegistry(const std::u16string& install)
    {
        // The two PATH values are the install folder plus a fixed sub-folder, and LANG is a DWORD
        // of 0 stored as four zero bytes.
        const struct {
            std::u16string key;
            std::u16string name;
            std::uint32_t type;
            std::vector<std::uint8_t> data;
        } values[] = {
            {u"Software\\WEMADE\\MirMG", u"PATH", kRegSz, TextValue(install + u"/MirMG/client")},
            {u"Software\\WEMADE\\MirMG", u"DX12", kRegSz, TextValue(u"False")},
            {u"Software\\WEMADE\\MirMGLauncher", u"FILE", kRegSz, TextValue(u"MirMGLauncher.exe")},
            {u"Software\\WEMADE\\MirMGLauncher", u"PATH", kRegSz, TextValue(install + u"/MirMG/launcher")},
            {u"Software\\WEMADE\\MirMGLauncher", u"LANG", kRegDword, {0, 0, 0, 0}},
        };
        for (const auto& v : values) {
            const std::optional<RegistryValue> stored = ReadRegistryValue(v.key, v.name);
            ASSERT_TRUE(stored) << WideToNarrow(v.name, kCpUtf8);
            EXPECT_EQ(stored->type, v.type);
            EXPECT_EQ(stored->data, v.data);
        }
        // find returns the first occurrence in the .reg text, so comparing positions checks that
        // PATH was written before DX12 and FILE before LANG.
        const std::string text = HandlerEnv::ReadFile(m_machine.m_temp / "registry.reg");
        EXPECT_LT(text.find("\"PATH\"=\""), text.find("\"DX12\"=\"False\""));
        EXPECT_LT(text.find("\"FILE\"="), text.find("\"LANG\"=dword:00000000"));
    }

    HandlerEnv m_machine;
};

TEST_F(MIRMHandlerTest, CompletionRunsBothPrerequisitesAndWritesTheLauncherValues)
{
    const std::string install = m_machine.m_temp / "MIR M 游戏";
    const std::string setup = install + kSetupTail;
    fs::create_directories(fs::path(setup).parent_path());
    // A copy of the argument-printing helper is placed where the handler looks for the setup, so
    // Started can report the arguments it received.
    fs::copy_file(PRINT_ARGS_PATH, setup);

    MIRMDownloadHandler handler(28942, NarrowToWide(install, kCpUtf8), Download);
    // Preparing the download starts no program; both run only in OnDownloadComplete.
    handler.OnBeforeDownload();
    EXPECT_FALSE(m_machine.Started("dism.exe"));
    handler.OnDownloadComplete();
    EXPECT_EQ(m_machine.Started("dism.exe"),
              (std::vector<std::string>{"/norestart", "/online", "/enable-feature", "/featurename:netfx3"}));
    EXPECT_EQ(m_machine.Started("UE4PrereqSetup_x64.exe"), (std::vector<std::string>{"/q", "/norestart"}));
    ExpectRegistry(NarrowToWide(install, kCpUtf8));
}

TEST_F(MIRMHandlerTest, MissingProgramsStillWriteEveryValue)
{
    for (EDownloadType type : {Download, Update}) {
        // The .reg file is removed so each loop round sees only its own writes.
        fs::remove(m_machine.m_temp / "registry.reg");
        // PATH points nowhere and no setup file exists, so neither program can be found.
        m_machine.m_env.Set("PATH", "/nonexistent");
        MIRMDownloadHandler handler(28942, u"/games/MIRM", type);
        handler.OnDownloadComplete();
        EXPECT_FALSE(m_machine.Started("UE4PrereqSetup_x64.exe"));
        ExpectRegistry(u"/games/MIRM");
    }
}

TEST_F(MIRMHandlerTest, QuoteInFolderDoesNotChangeWhatRuns)
{
    // The folder 'a"b' would end the quoted program path early; nothing is started from it.
    const std::string base = m_machine.m_temp / "a";
    fs::create_directories(base);
    fs::copy_file(PRINT_ARGS_PATH, base + "/UE4PrereqSetup_x64.exe");
    // A setup does exist in the folder "a", but the install folder is "a\"b", so it must not be
    // started.
    const std::u16string install = NarrowToWide(base + "\"b", kCpUtf8);
    MIRMDownloadHandler handler(28942, install, Update);
    handler.OnDownloadComplete();
    EXPECT_FALSE(m_machine.Started("UE4PrereqSetup_x64.exe"));
    ExpectRegistry(install);
}

}  // namespace
