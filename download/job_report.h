#pragma once

#include <cstdint>
#include <string>

#include "download/download_types.h"

// The one way the engine builds a progress record: every field not given is zero.
inline GameDownloadProgressInfo ProgressRecord(std::int32_t gameId, std::int32_t status,
                                               std::uint64_t downloadedSize = 0,
                                               std::uint64_t totalSize = 0,
                                               double progress = 0.0,
                                               double prepareProgress = 0.0)
{
    GameDownloadProgressInfo info;
    info.gameId = gameId;
    info.status = status;
    info.downloadedSize = downloadedSize;
    info.totalSize = totalSize;
    info.progress = progress;
    info.prepareProgress = prepareProgress;
    return info;
}

// Downloading record: the ratio is 0.0 while the total is 0.
inline GameDownloadProgressInfo DownloadingRecord(std::int32_t gameId, std::uint64_t current,
                                                  std::uint64_t total)
{
    return ProgressRecord(gameId, Downloading, current, total,
                          total ? static_cast<double>(current) / static_cast<double>(total)
                                : 0.0);
}

// Calls the callback when there is one.
inline void ReportProgress(GameDownloadProgressCallback progress, void* user,
                           const GameDownloadProgressInfo& info)
{
    if (progress)
        progress(user, info);
}

// The start of every failure message of a job: "下载游戏[<id>]失败".
inline std::string FailurePrefix(std::int32_t id)
{
    return "下载游戏[" + std::to_string(id) + "]失败";
}
