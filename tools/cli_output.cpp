/*
 * Formats download-job progress for the command line. JobView's two static callbacks run on the
 * engine's threads: they keep the latest report and queue a Report on each change of status and on
 * each speed report. Print, on the main thread, swaps the queues out under the lock and then
 * prints without holding it. In Json mode it writes one JSON line per queued report; in Terminal
 * mode it redraws a single bar line; in Plain mode it writes status changes and at most one
 * progress line a second. Finish ends the bar's line, and Size, TimeLeft, StatusName and StatusKey
 * are the shared formatters.
 */
#include "tools/cli_output.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <sstream>

#include <json/json.h>

namespace cli {

namespace {

std::string ProgressLine(const GameDownloadProgressInfo& info, std::uint64_t speed,
                         std::int64_t left, bool bar)
{
    const double percent = info.progress * 100.0;
    std::string line;
    if (bar) {
        constexpr int kWidth = 30;
        // Rounded to the nearest cell: progress 0.5 fills 15 of the 30 cells, and 0.49 fills 15 as
        // well, since 14.7 + 0.5 truncates to 15.
        const int filled = static_cast<int>(info.progress * kWidth + 0.5);
        line = "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
    }
    char text[160];
    std::snprintf(text, sizeof text, "%5.1f%%  %s / %s  %s/s  %s left", percent,
                  Size(info.downloadedSize).c_str(), Size(info.totalSize).c_str(),
                  Size(speed * 1024).c_str(), TimeLeft(left).c_str());
    return line + text;
}

// The ratio of the stage the job is in: preparing, downloading, or done.
double StageProgress(const GameDownloadProgressInfo& info)
{
    switch (info.status) {
    // While preparing, the ratio comes from prepareProgress, not progress.
    case Preparing: return info.prepareProgress;
    case Downloading: return info.progress;
    case Installing:
    case Completed: return 1.0;
    default: return 0.0;
    }
}

}  // namespace

OutputMode ChooseOutputMode(bool json)
{
    if (json)
        return OutputMode::Json;
    // Piped or redirected output is not a terminal and gets Plain lines instead of the
    // carriage-return bar.
    return isatty(STDOUT_FILENO) ? OutputMode::Terminal : OutputMode::Plain;
}

std::string Size(std::uint64_t bytes)
{
    char text[32];
    // Each unit starts at its power of two: 1572864 bytes gives "1.5 MiB", 1023 gives "1023 B",
    // and 1024 gives "1.0 KiB".
    if (bytes >= (1ull << 30))
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / 1073741824.0);
    else if (bytes >= (1ull << 20))
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
    else if (bytes >= 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    return text;
}

std::string TimeLeft(std::int64_t seconds)
{
    if (seconds < 0)
        return "--:--";
    char text[32];
    // From one hour up, hours take as many digits as needed: 3725 gives "1:02:05", while 65 gives
    // "01:05".
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", seconds / 3600,
                      static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(seconds / 60),
                      static_cast<int>(seconds % 60));
    return text;
}

const char* StatusName(std::int32_t status)
{
    // Statuses not listed here print as "waiting"; StatusKey below maps the same cases and must
    // stay in step with it.
    switch (status) {
    case Downloading: return "downloading";
    case Completed: return "completed";
    case Failed: return "failed";
    case Cancelled: return "cancelled";
    case Preparing: return "preparing";
    case NothingToDownload: return "nothing to download";
    case AlreadyRunning: return "already running";
    case HandlerFailed: return "no handler for this game";
    case Installing: return "installing";
    default: return "waiting";
    }
}

const char* StatusKey(std::int32_t status)
{
    // Keys use underscores so scripts can match them as single words.
    switch (status) {
    case Downloading: return "downloading";
    case Completed: return "completed";
    case Failed: return "failed";
    case Cancelled: return "cancelled";
    case Preparing: return "preparing";
    case NothingToDownload: return "nothing_to_download";
    case AlreadyRunning: return "already_running";
    case HandlerFailed: return "handler_failed";
    case Installing: return "installing";
    default: return "waiting";
    }
}

std::string JsonLine(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

void JobView::OnProgress(void* user, const GameDownloadProgressInfo& info)
{
    auto* view = static_cast<JobView*>(user);
    std::lock_guard<std::mutex> guard(view->m_lock);
    // Sizes are taken only from Downloading reports, so later statuses are shown with the last
    // download figures.
    if (info.status == Downloading) {
        view->m_downloaded = info.downloadedSize;
        view->m_total = info.totalSize;
    }
    // A report is queued only when the status differs from the previous one, and the change is
    // also kept for Plain mode.
    if (info.status != view->m_last.status) {
        view->m_transitions.push_back(info.status);
        Report report;
        report.info = info;
        report.info.downloadedSize = view->m_downloaded;
        report.info.totalSize = view->m_total;
        report.speedKiBps = view->m_speedKiBps;
        report.secondsLeft = view->m_secondsLeft;
        view->m_reports.push_back(report);
    }
    view->m_last = info;
}

void JobView::OnSpeed(void* user, std::int32_t, std::uint64_t speedKiBps,
                      std::int64_t secondsLeft)
{
    auto* view = static_cast<JobView*>(user);
    // The atomics are stored without the lock; Print reads them for the Terminal and Plain lines.
    view->m_speedKiBps = speedKiBps;
    view->m_secondsLeft = secondsLeft;
    std::lock_guard<std::mutex> guard(view->m_lock);
    Report report;
    report.speed = true;
    // A speed report carries the latest status with the sizes kept from the last Downloading
    // report.
    report.info = view->m_last;
    report.info.downloadedSize = view->m_downloaded;
    report.info.totalSize = view->m_total;
    report.speedKiBps = speedKiBps;
    report.secondsLeft = secondsLeft;
    view->m_reports.push_back(report);
}

std::int32_t JobView::Print(OutputMode mode)
{
    GameDownloadProgressInfo info;
    std::vector<std::int32_t> transitions;
    std::vector<Report> reports;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        info = m_last;
        // Swapping the queues empties them under the lock, so the callbacks keep appending while
        // this thread prints.
        transitions.swap(m_transitions);
        reports.swap(m_reports);
    }
    const bool downloading = info.status == Downloading;
    switch (mode) {
    case OutputMode::Json:
        for (const Report& report : reports) {
            Json::Value line(Json::objectValue);
            line["type"] = report.speed ? "speed" : "status";
            line["status"] = StatusKey(report.info.status);
            line["downloaded"] = Json::UInt64(report.info.downloadedSize);
            line["total"] = Json::UInt64(report.info.totalSize);
            line["progress"] = StageProgress(report.info);
            line["speed_kib"] = Json::UInt64(report.speedKiBps);
            line["seconds_left"] = Json::Int64(report.secondsLeft);
            std::printf("%s\n", JsonLine(line).c_str());
        }
        break;
    case OutputMode::Terminal: {
        std::string line = downloading ? ProgressLine(info, m_speedKiBps, m_secondsLeft, true)
                                       : StatusName(info.status);
        if (info.status == Preparing) {
            char text[32];
            std::snprintf(text, sizeof text, " %5.1f%%", info.prepareProgress * 100.0);
            line += text;
        }
        // \r returns to the line's start and ESC[K erases to its end, so each call redraws the bar
        // in place.
        std::printf("\r\033[K%s", line.c_str());
        m_printedBar = true;
        break;
    }
    case OutputMode::Plain: {
        const auto now = std::chrono::steady_clock::now();
        // Downloading itself is not printed as a change, since the progress lines below stand for
        // it.
        for (std::int32_t status : transitions) {
            if (status != Downloading)
                std::printf("%s\n", StatusName(status));
        }
        // m_lastPlain starts at the clock's epoch, so the first Downloading call prints at once;
        // after that, at most one line a second.
        if (downloading && now - m_lastPlain >= std::chrono::seconds(1)) {
            std::printf("%s\n", ProgressLine(info, m_speedKiBps, m_secondsLeft, false).c_str());
            m_lastPlain = now;
        }
        break;
    }
    }
    // The flush makes output reach a pipe or the terminal as soon as it is printed, not when a
    // buffer fills.
    std::fflush(stdout);
    return info.status;
}

void JobView::Finish(OutputMode mode)
{
    // The newline is written only after a bar was drawn, so the next output does not overwrite the
    // bar.
    if (mode == OutputMode::Terminal && m_printedBar) {
        std::printf("\n");
        std::fflush(stdout);
    }
}

}  // namespace cli
