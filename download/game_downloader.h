#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/download_types.h"
#include "download/job_context.h"
#include "download/manifest.h"

class TransferFile;

// Names of transfer files: "." + "quillane-" + 16 hex digits + ".part", 31 bytes whatever the
// final name, so a file whose own name is as long as a name may be still downloads.
bool IsTransferFileName(const std::string& name);

// Local file name: localDir + "/" + path.
std::string LocalFileName(const GameFileInfo& file);
// "/" + packageId + "/" + version + "/" + path, each blank written as %20.
std::string AddressPath(const GameFileInfo& file);

// Fetches one attempt's files one after another into their package folders, reporting job-wide
// progress, with a speed monitor beside it. One object per attempt; job thread only, except
// where noted. The job's context tells it whether the job still runs and takes the record of
// what it creates.
class GameDownloader {
public:
    GameDownloader(JobContext& job, std::string serverUrl, std::vector<GameFileInfo> files);
    ~GameDownloader();
    GameDownloader(const GameDownloader&) = delete;
    GameDownloader& operator=(const GameDownloader&) = delete;

    void SetTotalSize(std::uint64_t total) { m_totalSize = total; }
    void SetCallbacks(GameDownloadProgressCallback progress, GameDownloadSpeedCallback speed,
                      void* user);

    // True when every file was fetched. Resets retryCounter to 0 after each completed file.
    // Throws when the speed monitor cannot start (the job counts a failed attempt).
    bool Run(std::int32_t& retryCounter);
    // Ends the speed monitor and waits for it.
    void Stop();

    std::string FailedUrl() const { return m_failedUrl; }
    std::vector<GameFileInfo> Files() const { return m_files; }
    std::uint64_t DoneSize() const { return m_doneSize; }

    // Transfer progress hook; context is the GameDownloader. 1 aborts the transfer.
    static int OnTransferProgress(void* context, std::int64_t dlTotal, std::int64_t dlNow,
                                  std::int64_t ulTotal, std::int64_t ulNow);
    // Monitor thread body: speed and time left about once per second until stopped.
    static void SpeedMonitorThread(GameDownloader* self);

private:
    // One file in three steps: its folder (and the record of what is created), the transfer
    // into a fresh file of its own, then the commit (size check, rename).
    bool FetchFile(const GameFileInfo& file);
    bool PrepareFolder(const GameFileInfo& file, const std::string& folder);
    bool Commit(const GameFileInfo& file, TransferFile& temp, const std::string& localName,
                std::string& error);
    void ReportDownloading(std::uint64_t current, std::uint64_t total);

    JobContext& m_job;
    std::int32_t m_gameId;
    std::string m_serverUrl;
    std::string m_failedUrl;           // job thread only
    std::vector<GameFileInfo> m_files; // job thread only
    GameDownloadProgressCallback m_progressCallback = nullptr;
    GameDownloadSpeedCallback m_speedCallback = nullptr;
    void* m_userData = nullptr;
    std::atomic<std::uint64_t> m_totalSize{0};
    std::atomic<std::uint64_t> m_doneSize{0};
    std::atomic<std::uint64_t> m_currentSize{0};
    std::atomic<bool> m_stopped{true};  // tells the monitor to end
    std::unique_ptr<std::thread> m_monitorThread;
};
