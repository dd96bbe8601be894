#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "download/download_types.h"

namespace tk_reporter {
class Reporter;
}

// The two field maps of one usage event.
struct StatusEvent {
    std::map<std::u16string, std::u16string> strings;
    std::map<std::u16string, std::int32_t> numbers;
};

StatusEvent BuildDownloadBeginEvent(EDownloadType type, std::int32_t gameId,
                                    std::int64_t beginTime);
StatusEvent BuildDownloadEndEvent(EDownloadType type, std::int32_t gameId, std::int64_t beginTime,
                                  std::int64_t endTime, std::int64_t duration,
                                  std::uint64_t totalBytes, std::uint64_t downloadedBytes,
                                  bool complete, const std::string& failedUrl);

// Build the "game_download_status" events and hand them to the reporter; a null reporter sends
// nothing. Times are seconds since 1970 UTC; sizes are in bytes.
void ReportDownloadBegin(tk_reporter::Reporter* reporter, EDownloadType type, std::int32_t gameId,
                         std::int64_t beginTime);
void ReportDownloadEnd(tk_reporter::Reporter* reporter, EDownloadType type, std::int32_t gameId,
                       std::int64_t beginTime, std::int64_t endTime, std::int64_t duration,
                       std::uint64_t totalBytes, std::uint64_t downloadedBytes, bool complete,
                       const std::string& failedUrl);
