// quillane-cli: runs one download job with the installer's engine and shows its progress.
//   quillane-cli download --game ID --dir DIR [--update]
// Exit status: 0 Completed or NothingToDownload, 1 failure, 2 usage, 130 stopped by Ctrl-C.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/download_manager.h"
#include "report/udp_reporter.h"
#include "net/network_service.h"
#include "util/package_path.h"
#include "util/text_conv.h"

namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// Latest reports of the job; written by the job and monitor threads, read by main.
struct JobView {
    std::mutex lock;
    GameDownloadProgressInfo last;          // guarded by lock
    std::vector<std::int32_t> transitions;  // each change of status, in order; guarded by lock
    std::atomic<std::uint64_t> speedKiBps{0};
    std::atomic<std::int64_t> secondsLeft{-1};
};

void OnProgress(void* user, const GameDownloadProgressInfo& info)
{
    auto* view = static_cast<JobView*>(user);
    std::lock_guard<std::mutex> guard(view->lock);
    if (info.status != view->last.status)
        view->transitions.push_back(info.status);
    view->last = info;
}

void OnSpeed(void* user, std::int32_t, std::uint64_t speedKiBps, std::int64_t secondsLeft)
{
    auto* view = static_cast<JobView*>(user);
    view->speedKiBps = speedKiBps;
    view->secondsLeft = secondsLeft;
}

std::string Size(std::uint64_t bytes)
{
    char text[32];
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

std::string ProgressLine(const GameDownloadProgressInfo& info, std::uint64_t speed,
                         std::int64_t left, bool bar)
{
    const double percent = info.progress * 100.0;
    std::string line;
    if (bar) {
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(info.progress * kWidth + 0.5);
        line = "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
    }
    char text[160];
    std::snprintf(text, sizeof text, "%5.1f%%  %s / %s  %s/s  %s left", percent,
                  Size(info.downloadedSize).c_str(), Size(info.totalSize).c_str(),
                  Size(speed * 1024).c_str(), TimeLeft(left).c_str());
    return line + text;
}

bool IsFinal(std::int32_t status)
{
    return status == Completed || status == Cancelled || status == NothingToDownload ||
           status == HandlerFailed || status == AlreadyRunning;
}

int Usage()
{
    std::fprintf(stderr, "usage: quillane-cli download --game ID --dir DIR [--update]\n");
    return 2;
}

void Shutdown()
{
    if (CTalvikNetworkService* service = CTalvikNetworkService::GetInstance()) {
        service->StopWorkers();  // waits for the running job
        CTalvikNetworkService::GetInstance(true);
    }
    // The reporter drops what it still holds when destroyed; give the end event a moment.
    if (CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance()) {
        if (tk_reporter::UdpReporter* reporter = manager->Reporter()) {
            if (tk_reporter::SimpleUploader* uploader = reporter->GetUploader())
                uploader->WaitUntilIdle(std::chrono::milliseconds(1000));
        }
    }
    CTalvikGameDownloadManager::GetInstance(true);
}

int RunDownload(std::int32_t gameId, const std::string& dir, bool update)
{
    CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance();
    if (!manager) {
        std::fprintf(stderr, "quillane-cli: cannot create the download manager\n");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    JobView view;
    const std::u16string folder = NarrowToWide(dir, kCpAcp);
    const bool started =
        update ? manager->StartUpdate(gameId, folder.c_str(), &OnProgress, &OnSpeed, &view)
               : manager->StartDownload(gameId, folder.c_str(), &OnProgress, &OnSpeed, &view);
    if (!started) {
        std::fprintf(stderr, "quillane-cli: the job for game %d was not started (%s)\n", gameId,
                     view.last.status == AlreadyRunning ? "already running"
                                                        : "no job pool");
        Shutdown();
        return 1;
    }

    const bool terminal = isatty(STDOUT_FILENO);
    std::printf("%s game %d into %s\n", update ? "updating" : "downloading", gameId, dir.c_str());
    std::fflush(stdout);
    bool stopRequested = false;
    bool failed = false;
    std::int32_t finalStatus = 0;
    auto lastPlain = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        GameDownloadProgressInfo info;
        std::vector<std::int32_t> transitions;
        {
            std::lock_guard<std::mutex> guard(view.lock);
            info = view.last;
            transitions.swap(view.transitions);
        }
        if (g_interrupted && !stopRequested) {
            stopRequested = true;
            update ? manager->StopUpdate(gameId) : manager->StopDownload(gameId);
        }
        if (info.status == Failed && !failed) {
            // The job now waits for a retry or a stop; a command line run stops it.
            failed = true;
            update ? manager->StopUpdate(gameId) : manager->StopDownload(gameId);
        }
        const bool downloading = info.status == Downloading;
        if (terminal) {
            std::string line = downloading ? ProgressLine(info, view.speedKiBps,
                                                          view.secondsLeft, true)
                                           : StatusName(info.status);
            if (info.status == Preparing) {
                char text[32];
                std::snprintf(text, sizeof text, " %5.1f%%", info.prepareProgress * 100.0);
                line += text;
            }
            std::printf("\r\033[K%s", line.c_str());
            std::fflush(stdout);
        } else {
            const auto now = std::chrono::steady_clock::now();
            for (std::int32_t status : transitions) {
                if (status != Downloading)
                    std::printf("%s\n", StatusName(status));
            }
            if (downloading && now - lastPlain >= std::chrono::seconds(1)) {
                std::printf("%s\n",
                            ProgressLine(info, view.speedKiBps, view.secondsLeft, false).c_str());
                lastPlain = now;
            }
            std::fflush(stdout);
        }
        if (IsFinal(info.status)) {
            finalStatus = info.status;
            break;
        }
    }
    if (terminal)
        std::printf("\n");
    Shutdown();

    if (failed) {
        std::fprintf(stderr, "quillane-cli: download of game %d failed after repeated attempts\n",
                     gameId);
        return 1;
    }
    switch (finalStatus) {
    case Completed:
    case NothingToDownload:
        return 0;
    case Cancelled:
        return stopRequested ? 130 : 1;
    default:
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "download") != 0)
        return Usage();
    long long gameId = -1;
    std::string dir;
    bool update = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--game" && i + 1 < argc) {
            char* end = nullptr;
            gameId = std::strtoll(argv[++i], &end, 10);
            if (*end != '\0' || gameId < 0 || gameId > INT32_MAX)
                return Usage();
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--update") {
            update = true;
        } else {
            return Usage();
        }
    }
    if (gameId < 0 || dir.empty())
        return Usage();
    if (const char c = UnusableFolderCharacter(dir)) {
        std::fprintf(stderr,
                     "quillane-cli: the folder holds %s, which the game's settings files cannot "
                     "carry; choose another folder\n",
                     DescribeCharacter(c).c_str());
        return 2;
    }
    return RunDownload(static_cast<std::int32_t>(gameId), dir, update);
}
