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

std::string StyledJson(const Json::Value& root)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;  // the layout the Riot Client's own files use
    return writer.write(root);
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

        const std::string executable = clientFolder + "/RiotClientServices.exe";
        Json::Value patchlines(Json::objectValue);
        patchlines["KeystoneFoundationLiveWin"] = executable;
        Json::Value root(Json::objectValue);
        root["patchlines"] = patchlines;
        root["rc_default"] = executable;
        root["rc_live"] = executable;

        // A read-only old file is replaced too: the rename does not depend on its mode.
        ReplaceFileContents(dataPath + "/RiotClientInstalls.json",
                            WithCrLf(AnsiToUtf8(StyledJson(root))));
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
