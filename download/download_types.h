#pragma once

#include <cstdint>

// Kinds of download job. Handlers only tell Download apart from every other value.
enum EDownloadType : std::int32_t {
    Download = 0,  // first installation; every package is listed
    Update = 1,    // update of an installed game
};

// Status codes carried in progress reports and used as a job's result.
enum EDownloadStatus : std::int32_t {
    Downloading = 1,
    Completed = 2,
    Failed = 3,
    Cancelled = 4,
    Preparing = 5,
    NothingToDownload = 6,
    AlreadyRunning = 7,
    HandlerFailed = 8,
    Installing = 9,
};

struct GameDownloadProgressInfo {
    std::int32_t gameId = 0;           // the id the job was started with, never a package id
    std::int32_t status = 0;           // EDownloadStatus
    std::uint64_t downloadedSize = 0;  // Downloading only
    std::uint64_t totalSize = 0;       // Downloading only
    double progress = 0.0;             // Downloading: ratio; Installing and Completed: 100.0
    double prepareProgress = 0.0;      // Preparing: entries prepared / entries listed
};

// The user pointer is the caller's and is handed back unchanged. Either callback may be null.
using GameDownloadProgressCallback = void (*)(void* user, const GameDownloadProgressInfo& info);
using GameDownloadSpeedCallback = void (*)(void* user, std::int32_t gameId,
                                           std::uint64_t speedKiBps, std::int64_t secondsLeft);
