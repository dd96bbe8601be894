#include "handlers/riot_games_download_handler.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <json/json.h>

#include "handlers/prerequisites.h"
#include "util/shell.h"
#include "util/text_conv.h"

namespace {

// A folder for a launcher file: forward slashes only, in the thread's ANSI code page. The
// slashes are replaced before narrowing, so that no double-byte character is cut in two.
std::string LauncherPath(std::u16string path)
{
    std::replace(path.begin(), path.end(), u'\\', u'/');
    return WideToNarrow(path, kCpThreadAcp);
}

// The line ends a text-mode stream would write.
std::string WithCrLf(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The folder exists afterwards, or the caller must not write.
bool EnsureFolder(const std::string& folder)
{
    return PathExists(folder) || CreateFolderTree(folder) == 0;
}

void AppendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    }
    out += static_cast<char>(0x80 | (cp & 0x3f));
}

// The four hex digits at text[at], or -1.
long Hex4(const std::string& text, std::size_t at)
{
    if (at + 4 > text.size())
        return -1;
    long value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// JSON text with its \uXXXX escapes of non-ASCII characters (surrogate pairs too) written as
// plain UTF-8; every other escape stays as it is.
std::string PlainUtf8(const std::string& json)
{
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '\\' || i + 1 >= json.size()) {
            out += json[i];
            continue;
        }
        const long unit = json[i + 1] == 'u' ? Hex4(json, i + 2) : -1;
        if (unit < 0x80 || (unit >= 0xdc00 && unit <= 0xdfff)) {
            out.append(json, i, 2);  // another escape: kept, and its second character skipped
            ++i;
            continue;
        }
        if (unit >= 0xd800 && unit <= 0xdbff) {
            const long low = i + 7 < json.size() && json[i + 6] == '\\' && json[i + 7] == 'u'
                                 ? Hex4(json, i + 8)
                                 : -1;
            if (low < 0xdc00 || low > 0xdfff) {
                out.append(json, i, 2);
                ++i;
                continue;
            }
            AppendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xd800) << 10) +
                                (static_cast<std::uint32_t>(low) - 0xdc00));
            i += 11;
            continue;
        }
        AppendUtf8(out, static_cast<std::uint32_t>(unit));
        i += 5;
    }
    return out;
}

// The styled layout the launcher's own files use, with text as plain UTF-8: this JsonCpp writes
// non-ASCII as \u escapes and its stream writer would move a nested object's brace.
std::string StyledJson(const Json::Value& root)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
    return PlainUtf8(writer.write(root));
#pragma GCC diagnostic pop
}

}  // namespace

RiotGamesDownloadHandler::RiotGamesDownloadHandler(std::int32_t gameId, std::u16string installPath,
                                                   EDownloadType type)
    : DownloadHandler(gameId, std::move(installPath), type),
      m_riotClientPath(m_installPath + u"/Riot Client")
{
}

RiotGamesDownloadHandler::~RiotGamesDownloadHandler()
{
    if (m_prereqThread && m_prereqThread->joinable())
        m_prereqThread->join();
}

std::vector<std::int32_t> RiotGamesDownloadHandler::GetPackageIds()
{
    if (m_downloadType == Download)
        return {kRiotClientPackageId};
    return {};
}

std::u16string RiotGamesDownloadHandler::GetPackagePath(std::int32_t packageId)
{
    return packageId == kRiotClientPackageId ? m_riotClientPath : std::u16string();
}

void RiotGamesDownloadHandler::OnBeforeDownload()
{
    if (m_downloadType != Download || m_prereqThread)
        return;
    try {
        m_prereqThread = std::make_unique<std::thread>(&RiotGamesDownloadHandler::EnableNetFx3);
    } catch (...) {  // no thread: the download goes on without the prerequisite
    }
}

void RiotGamesDownloadHandler::OnDownloadComplete()
{
    if (m_downloadType == Download)
        WriteRiotClientInstalls();
}

std::string RiotGamesDownloadHandler::GetRiotGamesDataPath()
{
    if (std::optional<std::string> programData = GetEnvironmentText("ProgramData"))
        return *programData + "/Riot Games";
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/')
        return std::string(dataHome) + "/Riot Games";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.local/share/Riot Games";
    return {};
}

void RiotGamesDownloadHandler::EnableNetFx3()
{
    try {
        RunPrerequisite(kEnableNetFx3Command);
    } catch (...) {
    }
}

void RiotGamesDownloadHandler::WriteRiotClientInstalls()
{
    try {
        const std::string clientFolder = LauncherPath(m_riotClientPath);
        const std::string dataPath = GetRiotGamesDataPath();
        if (dataPath.empty() || !EnsureFolder(dataPath))
            return;

        // JSON text is UTF-8: the path in the locale's code set is converted before it goes in.
        const std::string executable = AnsiToUtf8(clientFolder + "/RiotClientServices.exe");
        Json::Value patchlines(Json::objectValue);
        patchlines["KeystoneFoundationLiveWin"] = executable;
        Json::Value root(Json::objectValue);
        root["patchlines"] = patchlines;
        root["rc_default"] = executable;
        root["rc_live"] = executable;

        // A read-only old file is replaced too: the rename does not depend on its mode.
        ReplaceFileContents(dataPath + "/RiotClientInstalls.json",
                            WithCrLf(StyledJson(root)));
    } catch (...) {
    }
}

void RiotGamesDownloadHandler::WriteProductSettings(const ProductSettings& product)
{
    try {
        const std::string clientFolder = LauncherPath(m_riotClientPath);
        const std::string installFolder = LauncherPath(m_installPath);
        const std::string dataPath = GetRiotGamesDataPath();
        if (dataPath.empty())
            return;
        const std::string metadataFolder = dataPath + product.metadataTail;
        if (!EnsureFolder(metadataFolder))
            return;

        const std::string text = product.head + installFolder + "\"\nproduct_install_root: \"" +
                                 clientFolder + product.tail;
        // The read-only attribute refuses writing whoever runs the installer.
        const std::string file = metadataFolder + product.fileName;
        if (IsReadOnly(file))
            return;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out)
            return;
        out << WithCrLf(AnsiToUtf8(text));
    } catch (...) {
    }
}
