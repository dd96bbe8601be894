/*
 * Checks a file-backed registry store: a value written with a type and raw bytes must read back
 * with the same type and exact bytes, and the backing file must be registry-export text. The
 * fixture points QUILLANE_REGISTRY_FILE at a file inside a fresh temporary directory before each
 * test, so every write lands there. The tests cover case-insensitive names, implied parent keys,
 * escaping, byte forms that have no text form, refused keys, refusal to touch a file in another
 * format, files written by other tools, concurrent writers, and the order in which the store's
 * path is taken from environment variables.
 */
#include "util/registry_store.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace {

// Builds the stored form of a string value: UTF-16 little-endian units plus a NUL terminator. For
// u"False", 5 units and the terminator give 12 bytes, which ValuesReadBackWithTypeAndExactBytes
// expects.
std::vector<std::uint8_t> Utf16Bytes(const std::u16string& text)
{
    std::vector<std::uint8_t> bytes;
    // Appending u'\0' to the copy lets the terminator go through the same loop as the text.
    for (char16_t unit : text + u'\0') {
        // Low byte first, then the high byte, which is little-endian whatever the host's byte
        // order.
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}


class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store file is placed in a subdirectory that does not exist yet, so a successful
        // write has to create it, and a refused write can be detected by the file still being
        // absent.
        m_file = m_temp / "store/registry.reg";
        m_env.Set("QUILLANE_REGISTRY_FILE", m_file);
    }

    // Stores text as a kRegSz value in its terminated UTF-16 form and passes on the store's
    // success flag.
    bool WriteText(const std::u16string& key, const std::u16string& name, const std::u16string& text)
    {
        const std::vector<std::uint8_t> bytes = Utf16Bytes(text);
        return WriteRegistryValue(key, name, kRegSz, bytes.data(),
                                  static_cast<std::uint32_t>(bytes.size()));
    }

    test_support::TempDir m_temp;
    test_support::ScopedEnv m_env;
    // Full path of the store file, read directly by tests that compare or overwrite its contents.
    std::string m_file;
};

TEST_F(RegistryStoreTest, ValuesReadBackWithTypeAndExactBytes)
{
    // A DWORD is passed as the four bytes of a host integer.
    const std::uint32_t zero = 0;
    ASSERT_TRUE(WriteText(u"Software\\WEMADE\\MirMG", u"DX12", u"False"));
    ASSERT_TRUE(WriteRegistryValue(u"Software\\WEMADE\\MirMGLauncher", u"LANG", kRegDword, &zero, 4));

    const std::optional<RegistryValue> text = ReadRegistryValue(u"Software\\WEMADE\\MirMG", u"DX12");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->type, kRegSz);
    // 12 bytes: five UTF-16 units plus the terminator, two bytes each.
    EXPECT_EQ(text->data.size(), 12u);
    EXPECT_EQ(text->data, Utf16Bytes(u"False"));

    const std::optional<RegistryValue> number =
        ReadRegistryValue(u"software\\wemade\\mirmglauncher", u"lang");  // names ignore case
    ASSERT_TRUE(number);
    EXPECT_EQ(number->type, kRegDword);
    // A DWORD of zero comes back as four zero bytes.
    EXPECT_EQ(number->data, std::vector<std::uint8_t>(4, 0));

    // Intermediate keys exist only because writing their sub keys created them.
    EXPECT_TRUE(RegistryKeyExists(u"Software"));
    EXPECT_TRUE(RegistryKeyExists(u"Software\\WEMADE"));
    EXPECT_FALSE(RegistryKeyExists(u"Software\\Other"));
    // An existing key without the named value gives an empty optional rather than an empty value.
    EXPECT_FALSE(ReadRegistryValue(u"Software\\WEMADE\\MirMG", u"PATH"));
}

TEST_F(RegistryStoreTest, FileIsRegTextWithParentsAndEscapes)
{
    const std::uint32_t ten = 10;
    ASSERT_TRUE(WriteText(u"Software\\Q", u"PATH", u"C:\\a \"b\"\\游戏"));
    ASSERT_TRUE(WriteRegistryValue(u"Software\\Q", u"N", kRegDword, &ten, 4));
    // Writing a name that differs only in case replaces the existing value; the expected file
    // keeps the first spelling "PATH" and its position before "N".
    ASSERT_TRUE(WriteText(u"Software\\Q", u"path", u"new"));  // same value, other case
    // An empty value name is the key's default value, written as @ in the file.
    ASSERT_TRUE(WriteText(u"Software\\A", u"", u"default"));
    // Sections are sorted by key path (A before Q although Q was written first), each one is
    // preceded by a blank line, and the parent Software key gets a section with no values. Within
    // a key, values keep the order in which they were first written, and a DWORD is written as 8
    // lowercase hex digits (10 becomes 0000000a).
    EXPECT_EQ(test_support::ReadFile(m_file),
              "Windows Registry Editor Version 5.00\n"
              "\n[HKEY_CURRENT_USER\\Software]\n"
              "\n[HKEY_CURRENT_USER\\Software\\A]\n"
              "@=\"default\"\n"
              "\n[HKEY_CURRENT_USER\\Software\\Q]\n"
              "\"PATH\"=\"new\"\n"
              "\"N\"=dword:0000000a\n");

    ASSERT_TRUE(WriteText(u"Software\\Q", u"PATH", u"C:\\a \"b\"\\游戏"));
    // In the file, every backslash and quote is escaped with a backslash, while the non-ASCII
    // characters appear as plain UTF-8.
    EXPECT_NE(test_support::ReadFile(m_file).find("\"PATH\"=\"C:\\\\a \\\"b\\\"\\\\游戏\"\n"), std::string::npos);
    // Reading back undoes the escaping and gives the original UTF-16 bytes, terminator included.
    EXPECT_EQ(ReadRegistryValue(u"Software\\Q", u"PATH")->data, Utf16Bytes(u"C:\\a \"b\"\\游戏"));
}

// Each case is data that a plain quoted string could not reproduce: an embedded CR LF, an odd
// length, a missing terminator, no bytes, a DWORD that is too short, and types 3 and 7. Each must
// still come back with its exact type and bytes.
TEST_F(RegistryStoreTest, BytesWithoutATextFormRoundTripExactly)
{
    const struct {
        std::uint32_t type;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {kRegSz, Utf16Bytes(u"two\r\nlines")},
        {kRegSz, {'a', 0, 'b'}},           // odd size
        {kRegSz, {'a', 0, 'b', 0}},        // no terminator
        {kRegSz, {}},                      // no data
        {kRegDword, {1, 2, 3}},            // short number
        {3, {0xde, 0xad, 0xbe, 0xef}},
        {7, Utf16Bytes(u"multi")},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Names v0 to v6; a single digit suffices for the seven cases.
        const std::u16string name = u"v" + std::u16string(1, char16_t(u'0' + i++));
        // An empty case passes nullptr with size 0.
        ASSERT_TRUE(WriteRegistryValue(u"Software\\Bytes", name, c.type,
                                       c.bytes.empty() ? nullptr : c.bytes.data(),
                                       static_cast<std::uint32_t>(c.bytes.size())));
        const std::optional<RegistryValue> back = ReadRegistryValue(u"Software\\Bytes", name);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, c.type);
        EXPECT_EQ(back->data, c.bytes);
    }
    const std::uint8_t ignored[] = {1, 2};
    // A null pointer with a size of 2 is accepted and stores an empty value.
    ASSERT_TRUE(WriteRegistryValue(u"Software\\Bytes", u"null", kRegSz, nullptr, 2));
    EXPECT_TRUE(ReadRegistryValue(u"Software\\Bytes", u"null")->data.empty());
    // An empty key path writes a value at the root of the store.
    EXPECT_TRUE(WriteRegistryValue(u"", u"AtRoot", 3, ignored, 2));
    // The two bytes in `ignored` are stored and read back unchanged.
    EXPECT_EQ(ReadRegistryValue(u"", u"AtRoot")->data, std::vector<std::uint8_t>(ignored, ignored + 2));
}

TEST_F(RegistryStoreTest, InvalidKeysAndUnreadableStoresAreRefused)
{
    // The keys tried are a leading separator, an empty segment, a trailing separator and an
    // embedded newline; each write must be refused.
    for (const std::u16string key : {u"\\Software", u"Software\\\\X", u"Software\\", u"Soft\nware"}) {
        EXPECT_FALSE(WriteText(key, u"A", u"x"));
    }
    // None of the refused writes created the store file.
    EXPECT_FALSE(std::filesystem::exists(m_file));

    std::filesystem::create_directories(m_temp / "store");
    const std::string foreign = "not a registry file\n[x]\n";
    std::ofstream(m_file, std::ios::binary) << foreign;
    // A file that does not start as a registry export is not taken over, so a write into it fails.
    EXPECT_FALSE(WriteText(u"Software\\Q", u"A", u"x"));
    // A failed write leaves the foreign file byte for byte as it was.
    EXPECT_EQ(test_support::ReadFile(m_file), foreign);  // left as it was
    EXPECT_FALSE(ReadRegistryValue(u"Software\\Q", u"A"));
}

TEST_F(RegistryStoreTest, ReadsFilesWrittenByOthers)
{
    std::filesystem::create_directories(m_temp / "store");
    // This file has a UTF-8 BOM, CRLF line ends, a comment line beginning with ';', and a hex
    // value continued onto an indented line after a trailing backslash.
    std::ofstream(m_file, std::ios::binary)
        << "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
           "; exported\r\n[HKEY_CURRENT_USER\\Software\\X]\r\n"
           "\"Bin\"=hex:01,02,\\\r\n  03\r\n\"S\"=\"a\\\\b\"\r\n";
    // The continued hex line joins the first one, giving three bytes.
    EXPECT_EQ(ReadRegistryValue(u"Software\\X", u"Bin")->data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(ReadRegistryValue(u"Software\\X", u"S")->data, Utf16Bytes(u"a\\b"));
    ASSERT_TRUE(WriteText(u"Software\\X", u"New", u"n"));
    // Rewriting the file to add a value keeps the value that was parsed from the file written
    // elsewhere.
    EXPECT_EQ(ReadRegistryValue(u"Software\\X", u"Bin")->data, (std::vector<std::uint8_t>{1, 2, 3}));
}

// Four threads each write ten DWORDs into one key at the same time; all 40 values must survive.
TEST_F(RegistryStoreTest, ConcurrentWritersLoseNothing)
{
    constexpr int kThreads = 4;
    constexpr int kValues = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int v = 0; v < kValues; ++v) {
                // The largest value is 309 (t=3, v=9), so it needs more than one byte.
                const std::uint32_t number = static_cast<std::uint32_t>(t * 100 + v);
                const std::string name = "t" + std::to_string(t) + "v" + std::to_string(v);
                // The result is not checked here; only the final contents are.
                WriteRegistryValue(u"Software\\Race", std::u16string(name.begin(), name.end()),
                                   kRegDword, &number, 4);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int v = 0; v < kValues; ++v) {
            const std::string name = "t" + std::to_string(t) + "v" + std::to_string(v);
            const std::optional<RegistryValue> value =
                ReadRegistryValue(u"Software\\Race", std::u16string(name.begin(), name.end()));
            ASSERT_TRUE(value) << name;
            // Only the first stored byte is compared with the value truncated to 8 bits; for 309
            // both are 53 when the host stores integers little-endian.
            EXPECT_EQ(value->data[0], static_cast<std::uint8_t>(t * 100 + v));
        }
    }
    // After all writers finish, no entry whose name contains ".tmp-" is left in the store
    // directory.
    for (const auto& entry : std::filesystem::directory_iterator(m_temp / "store"))
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos);  // no temp files left
}

// The store path comes from QUILLANE_REGISTRY_FILE if set, then from an absolute XDG_CONFIG_HOME,
// then from HOME/.config, each of the last two with the same relative file path appended.
TEST(RegistryStorePath, FollowsOverrideThenXdgThenHome)
{
    test_support::TempDir temp;
    test_support::ScopedEnv env;
    env.Set("QUILLANE_REGISTRY_FILE", temp / "own.reg");
    env.Set("XDG_CONFIG_HOME", temp / "config");
    env.Set("HOME", temp / "home");
    EXPECT_EQ(RegistryFilePath(), temp / "own.reg");
    env.Unset("QUILLANE_REGISTRY_FILE");
    EXPECT_EQ(RegistryFilePath(), temp / "config/quillane/registry.reg");
    const std::uint32_t one = 1;
    // The first write under the XDG path creates the missing directories.
    ASSERT_TRUE(WriteRegistryValue(u"Software\\Q", u"A", kRegDword, &one, 4));
    EXPECT_TRUE(std::filesystem::exists(temp / "config/quillane/registry.reg"));
    env.Set("XDG_CONFIG_HOME", "relative/ignored");
    // A relative XDG_CONFIG_HOME is skipped and the HOME form is used instead.
    EXPECT_EQ(RegistryFilePath(), temp / "home/.config/quillane/registry.reg");
    env.Unset("XDG_CONFIG_HOME");
    env.Unset("HOME");
    // With no variable set, the path is empty and writes fail.
    EXPECT_EQ(RegistryFilePath(), "");
    EXPECT_FALSE(WriteRegistryValue(u"Software\\Q", u"A", kRegDword, &one, 4));
}

}  // namespace
