#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "download/download_types.h"

namespace Json {
class Value;
}

// What quillane-cli prints while a download job runs: a progress bar on a terminal, plain lines
// otherwise, or one JSON object per status change and per speed report.
namespace cli {

enum class OutputMode { Terminal, Plain, Json };

// Json when asked for; otherwise Terminal when standard output is one, else Plain.
OutputMode ChooseOutputMode(bool json);

std::string Size(std::uint64_t bytes);     // "1.5 MiB"
std::string TimeLeft(std::int64_t seconds); // "01:05", "--:--" when unknown
const char* StatusName(std::int32_t status);  // for people: "nothing to download"
const char* StatusKey(std::int32_t status);   // for scripts: "nothing_to_download"

// The job's reports, collected from the engine's threads through the two callbacks (user = the
// view) and printed by the main thread. No lock is held while printing.
class JobView {
public:
    static void OnProgress(void* user, const GameDownloadProgressInfo& info);
    static void OnSpeed(void* user, std::int32_t gameId, std::uint64_t speedKiBps,
                        std::int64_t secondsLeft);

    // Prints what arrived since the last call in the given mode; returns the latest status.
    std::int32_t Print(OutputMode mode);
    // Ends the terminal's progress line.
    void Finish(OutputMode mode);

private:
    struct Report {
        bool speed = false;  // a speed report, else a change of status
        GameDownloadProgressInfo info;
        std::uint64_t speedKiBps = 0;
        std::int64_t secondsLeft = -1;
    };

    std::mutex m_lock;
    GameDownloadProgressInfo m_last;  // guarded by m_lock
    std::uint64_t m_downloaded = 0;   // of the last Downloading report; guarded by m_lock
    std::uint64_t m_total = 0;        // guarded by m_lock
    std::vector<Report> m_reports;    // Json mode's queue; guarded by m_lock
    std::vector<std::int32_t> m_transitions;  // guarded by m_lock
    std::atomic<std::uint64_t> m_speedKiBps{0};
    std::atomic<std::int64_t> m_secondsLeft{-1};
    // Main thread only.
    std::chrono::steady_clock::time_point m_lastPlain{};
    bool m_printedBar = false;
};

// One JSON object as a single line (no trailing line feed).
std::string JsonLine(const Json::Value& value);

}  // namespace cli
