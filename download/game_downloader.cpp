#include "download/game_downloader.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "download/download_manager.h"
#include "download/job_sleep.h"
#include "download/url_signer.h"
#include "net/network_service.h"
#include "util/debug_log.h"

namespace {

bool IsRegistered(std::int32_t gameId)
{
    CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance();
    return manager && manager->IsJobRegistered(gameId);
}

std::string FailurePrefix(std::int32_t id) { return "下载游戏[" + std::to_string(id) + "]失败"; }

std::string SystemErrorText(int code)
{
    return "[" + std::to_string(code) + ":" + std::strerror(code) + "]";
}

// A fresh, unused name beside the final file; the transfer lands there first. The name is only
// reserved: the transfer creates the file itself, with the usual permissions.
bool MakeTempFile(const std::string& finalName, std::string& tempName, std::string& error)
{
    const std::size_t slash = finalName.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : finalName.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? finalName : finalName.substr(slash + 1);
    std::string pattern = folder + "." + base + ".XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        error = SystemErrorText(errno);
        return false;
    }
    close(fd);
    unlink(pattern.c_str());
    tempName = pattern;
    return true;
}

// Transfer files of finalName left by a process killed mid-transfer (MakeTempFile names: "." +
// base + "." + six characters). Once the file is complete they are of no use.
void RemoveStaleTransfers(const std::string& finalName)
{
    const std::size_t slash = finalName.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : finalName.substr(0, slash);
    const std::string prefix =
        "." + (slash == std::string::npos ? finalName : finalName.substr(slash + 1)) + ".";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
            entry.is_regular_file(ec))
            std::filesystem::remove(entry.path(), ec);
    }
}

}  // namespace

std::string LocalFileName(const GameFileInfo& file) { return file.localDir + "/" + file.path; }

std::string AddressPath(const GameFileInfo& file)
{
    std::string path = "/" + std::to_string(file.packageId) + "/" + file.version + "/";
    for (char c : file.path) {
        if (c == ' ')
            path += "%20";
        else
            path += c;
    }
    return path;
}

GameDownloader::GameDownloader(std::int32_t gameId, std::string serverUrl,
                               std::vector<GameFileInfo> files)
    : m_gameId(gameId), m_serverUrl(std::move(serverUrl)), m_files(std::move(files))
{
}

GameDownloader::~GameDownloader() { Stop(); }

void GameDownloader::SetCallbacks(GameDownloadProgressCallback progress,
                                  GameDownloadSpeedCallback speed, void* user)
{
    m_progressCallback = progress;
    m_speedCallback = speed;
    m_userData = user;
}

void GameDownloader::Stop()
{
    m_stopped = true;
    if (m_monitorThread) {
        m_monitorThread->join();
        m_monitorThread.reset();
    }
}

void GameDownloader::ReportDownloading(std::uint64_t current, std::uint64_t total)
{
    if (!m_progressCallback)
        return;
    GameDownloadProgressInfo info;
    info.gameId = m_gameId;
    info.status = Downloading;
    info.downloadedSize = current;
    info.totalSize = total;
    info.progress = total ? static_cast<double>(current) / static_cast<double>(total) : 0.0;
    m_progressCallback(m_userData, info);
}

bool GameDownloader::Run(std::int32_t& retryCounter)
{
    m_failedUrl.clear();
    if (m_serverUrl.empty() || m_files.empty()) {
        LogError(FailurePrefix(m_gameId) + "，参数错误");
        return false;
    }
    std::uint64_t remaining = 0;
    for (const GameFileInfo& file : m_files)
        remaining += file.fileSize;
    if (m_totalSize < remaining)
        m_totalSize = remaining;
    m_doneSize = m_totalSize - remaining;
    m_currentSize = m_doneSize.load();

    m_stopped = false;
    m_monitorThread = std::make_unique<std::thread>(&GameDownloader::SpeedMonitorThread, this);

    const std::vector<GameFileInfo> files = m_files;
    for (const GameFileInfo& file : files) {
        if (!FetchFile(file)) {
            m_stopped = true;
            return false;
        }
        for (auto it = m_files.begin(); it != m_files.end(); ++it) {
            if (it->path == file.path) {
                m_files.erase(it);
                break;
            }
        }
        m_doneSize += file.fileSize;
        retryCounter = 0;
    }
    return true;
}

// One file: signed address, folder, transfer into a temporary file, size check, rename.
bool GameDownloader::FetchFile(const GameFileInfo& file)
{
    const std::string localName = LocalFileName(file);
    const std::string url = SignUrl(m_serverUrl, AddressPath(file));
    const std::vector<std::string> headers = MakeRequestHeaders();

    const std::string folder = localName.substr(0, localName.rfind('/') + 1);
    std::error_code ec;
    CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance();
    if (!std::filesystem::exists(folder, ec)) {
        CreatedPaths created;
        created.folders = MissingFolders(folder);
        std::filesystem::create_directories(folder, ec);
        if (manager)
            manager->RecordCreatedPaths(m_gameId, created);
        if (ec) {
            LogError(FailurePrefix(file.packageId) + "，创建目录失败：" + folder);
            return false;
        }
    }

    std::string error;
    std::string tempName;
    bool ok = MakeTempFile(localName, tempName, error);
    if (ok) {
        CTalvikNetworkService* service = CTalvikNetworkService::GetInstance();
        ok = service && service->DownloadFile(url, tempName, headers, error,
                                              &GameDownloader::OnTransferProgress, this);
    }
    if (ok && file.fileSize > 0) {
        const std::uintmax_t received = std::filesystem::file_size(tempName, ec);
        if (ec || received != file.fileSize) {
            error = "[received " + std::to_string(ec ? 0 : received) + " bytes, expected " +
                    std::to_string(file.fileSize) + "]";
            ok = false;
        }
    }
    // A file that was there before stays the user's: replacing it is not creating it.
    struct stat before {};
    const bool existed = ok && lstat(localName.c_str(), &before) == 0;
    if (ok && std::rename(tempName.c_str(), localName.c_str()) != 0) {
        error = SystemErrorText(errno);
        ok = false;
    }
    if (ok) {
        if (!existed && manager) {
            CreatedPaths created;
            created.files.push_back(localName);
            manager->RecordCreatedPaths(m_gameId, created);
        }
        RemoveStaleTransfers(localName);
        return true;
    }

    if (!tempName.empty())
        std::remove(tempName.c_str());
    ReportDownloading(m_doneSize, m_totalSize);
    m_failedUrl = url;
    std::string message = FailurePrefix(m_gameId) + ", 下载文件失败：" + url;
    if (!error.empty())
        message += "，错误信息：" + error;
    LogError(message);
    return false;
}

int GameDownloader::OnTransferProgress(void* context, std::int64_t /*dlTotal*/,
                                       std::int64_t dlNow, std::int64_t /*ulTotal*/,
                                       std::int64_t /*ulNow*/)
{
    auto* self = static_cast<GameDownloader*>(context);
    if (!self)
        return 1;
    if (!IsRegistered(self->m_gameId))
        return 1;
    const std::uint64_t current =
        self->m_doneSize + static_cast<std::uint64_t>(dlNow > 0 ? dlNow : 0);
    self->ReportDownloading(current, self->m_totalSize);
    self->m_currentSize = current;
    return 0;
}

void GameDownloader::SpeedMonitorThread(GameDownloader* self)
{
    constexpr int kMonitorSlice = 50;
    std::uint64_t previous = self->m_currentSize;
    for (;;) {
        const std::uint64_t now = self->m_currentSize;
        const std::uint64_t delta = now > previous ? now - previous : 0;
        previous = now;
        const std::uint64_t speed = delta / 1024;
        std::int64_t secondsLeft = -1;
        if (delta > 0) {
            const std::uint64_t total = self->m_totalSize;
            const std::uint64_t left = total > now ? total - now : 0;
            secondsLeft = static_cast<std::int64_t>((left + delta - 1) / delta);
        }
        if (self->m_speedCallback)
            self->m_speedCallback(self->m_userData, self->m_gameId, speed, secondsLeft);
        // The one-second period, in slices, so that Stop does not wait out a whole second.
        for (int waited = 0; waited < 1000 && !self->m_stopped; waited += kMonitorSlice)
            JobSleep(kMonitorSlice);
        if (self->m_stopped || !IsRegistered(self->m_gameId))
            break;
    }
    if (self->m_speedCallback)
        self->m_speedCallback(self->m_userData, self->m_gameId, 0, -1);
}
