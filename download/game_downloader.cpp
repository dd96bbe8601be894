/*
 * Downloads a job's files one at a time. Run sums what is left, starts the speed monitor and calls
 * FetchFile for each file. FetchFile prepares the folder, streams the body into a newly created
 * transfer file through the network service, then commits it with a size check and a rename.
 * Transfer progress is added to the size of the files already done, so reports cover the whole
 * job. Each folder or file that did not exist before goes into the job's record of created paths,
 * and transfer files left by a killed run are removed the first time a job visits a folder.
 */
#include "download/game_downloader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "download/job_report.h"
#include "download/job_sleep.h"
#include "download/job_threads.h"
#include "download/url_signer.h"
#include "net/error_text.h"
#include "net/network_service.h"
#include "util/debug_log.h"

namespace {

// The transfer name's pieces. IsTransferFileName checks this same layout, so changing any of them
// also changes which leftovers RemoveStaleTransfers deletes.
constexpr char kTransferPrefix[] = ".quillane-";
constexpr char kTransferSuffix[] = ".part";
constexpr std::size_t kTransferDigits = 16;

std::string RandomDigits()
{
    // Seeded once per thread and never shared, so no lock is needed. The 64 random bits fill
    // exactly the 16 hex digits, four bits each, lowest nibble first.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits(kTransferDigits, '0');
    std::uint64_t bits = generator();
    for (char& c : digits) {
        c = kHex[bits & 15];
        bits >>= 4;
    }
    return digits;
}

// Transfer files left in folder by a run that was killed mid-transfer. Ours by their name;
// nothing else of the folder is touched. What cannot be removed now goes into the record, so
// that discarding the installation removes it.
void RemoveStaleTransfers(const std::string& folder, JobContext& job)
{
    // FetchFile passes folder with its trailing '/', so folder + name below is a path inside it.
    // An empty folder means the current directory, and the path is then the bare name.
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return;
    CreatedPaths left;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTransferFileName(name))
            continue;
        const std::string path = folder + name;
        struct stat st {};
        // lstat keeps a link or folder that merely has a transfer-like name from being unlinked. A
        // failed unlink is recorded rather than ending the scan.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) != 0)
            left.files.push_back(path);
    }
    closedir(dir);
    // An empty list is dropped by CreatedPathRecord::Add without locking.
    job.RecordCreated(left);
}

}  // namespace

// A file of its own beside the final one: created exclusively (never an existing file or a
// link someone placed there), not inherited by started programs, written through the
// descriptor it was created with and never opened again by name.
class TransferFile {
public:
    TransferFile() = default;
    ~TransferFile() { Discard(); }
    TransferFile(const TransferFile&) = delete;
    TransferFile& operator=(const TransferFile&) = delete;

    bool Create(const std::string& folder, std::string& error)
    {
        // A clash with an existing name (EEXIST) just draws new digits, while any other open error
        // ends at once. After 100 clashes the error reads as EEXIST.
        for (int tries = 0; tries < 100; ++tries) {
            const std::string name = folder + kTransferPrefix + RandomDigits() + kTransferSuffix;
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;
                error = error_text::System(errno);
                return false;
            }
            // If no stream can be made, the descriptor is closed and the name just created is
            // removed, so a failed Create leaves nothing on disk.
            m_file = fdopen(fd, "wb");
            if (!m_file) {
                error = error_text::System(errno);
                close(fd);
                unlink(name.c_str());
                return false;
            }
            m_name = name;
            return true;
        }
        error = error_text::System(EEXIST);
        return false;
    }

    std::FILE* Stream() const { return m_file; }
    const std::string& Name() const { return m_name; }

    // Size of what was written, through the open descriptor.
    bool Size(std::uint64_t& size, std::string& error) const
    {
        struct stat st {};
        if (!m_file || fstat(fileno(m_file), &st) != 0) {
            error = error_text::System(errno);
            return false;
        }
        size = static_cast<std::uint64_t>(st.st_size);
        return true;
    }

    bool Close(std::string& error)
    {
        // m_file is cleared before fclose so that Discard never closes the stream a second time,
        // even when fclose fails.
        std::FILE* file = m_file;
        m_file = nullptr;
        if (file && std::fclose(file) != 0) {
            error = error_text::System(errno);
            return false;
        }
        return true;
    }

    // The name now belongs to the final file.
    void Committed() { m_name.clear(); }

    // Also runs from the destructor, so a transfer that never reached Committed loses its file,
    // whether it failed or an exception left FetchFile.
    void Discard()
    {
        if (m_file)
            std::fclose(m_file);
        m_file = nullptr;
        if (!m_name.empty())
            unlink(m_name.c_str());
        m_name.clear();
    }

private:
    std::FILE* m_file = nullptr;
    std::string m_name;  // empty once committed or discarded
};

bool IsTransferFileName(const std::string& name)
{
    // sizeof counts the terminating zero, hence the minus one. Digits of either case pass here,
    // though RandomDigits writes lowercase only.
    const std::size_t prefix = sizeof kTransferPrefix - 1;
    const std::size_t suffix = sizeof kTransferSuffix - 1;
    if (name.size() != prefix + kTransferDigits + suffix ||
        name.compare(0, prefix, kTransferPrefix) != 0 ||
        name.compare(prefix + kTransferDigits, suffix, kTransferSuffix) != 0)
        return false;
    for (std::size_t i = prefix; i < prefix + kTransferDigits; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

std::string LocalFileName(const GameFileInfo& file) { return file.localDir + "/" + file.path; }

std::string AddressPath(const GameFileInfo& file)
{
    // Only blanks are escaped; every other character goes through as it is. Example: packageId 12,
    // version "1.0" and path "a b.pak" give "/12/1.0/a%20b.pak".
    std::string path = "/" + std::to_string(file.packageId) + "/" + file.version + "/";
    for (char c : file.path) {
        if (c == ' ')
            path += "%20";
        else
            path += c;
    }
    return path;
}

GameDownloader::GameDownloader(JobContext& job, std::string serverUrl,
                               std::vector<GameFileInfo> files)
    : m_job(job),
      m_gameId(job.GameId()),
      m_serverUrl(std::move(serverUrl)),
      m_files(std::move(files))
{
}

// Stop joins the monitor thread, so the object is never destroyed while the monitor still reads
// its members.
GameDownloader::~GameDownloader() { Stop(); }

// Call before Run, because the monitor thread reads the speed callback and user pointer without a
// lock.
void GameDownloader::SetCallbacks(GameDownloadProgressCallback progress,
                                  GameDownloadSpeedCallback speed, void* user)
{
    m_progressCallback = progress;
    m_speedCallback = speed;
    m_userData = user;
}

void GameDownloader::Stop()
{
    // The monitor checks m_stopped between 50 ms sleeps, so the join waits about one slice plus a
    // callback at most.
    m_stopped = true;
    if (m_monitorThread) {
        m_monitorThread->join();
        m_monitorThread.reset();
    }
}

void GameDownloader::ReportDownloading(std::uint64_t current, std::uint64_t total)
{
    ReportProgress(m_progressCallback, m_userData, DownloadingRecord(m_gameId, current, total));
}

bool GameDownloader::Run(std::int32_t& retryCounter)
{
    m_failedUrl.clear();
    if (m_serverUrl.empty() || m_files.empty()) {
        LogError(FailurePrefix(m_gameId) + "，参数错误");
        return false;
    }
    // m_totalSize may already hold the job's whole size from SetTotalSize, and it is only raised
    // here, never lowered. Example: a total of 1000 with 600 bytes still listed gives m_doneSize
    // 400, so progress starts at 40 percent. With no total set, the total becomes 600 and done
    // becomes 0.
    std::uint64_t remaining = 0;
    for (const GameFileInfo& file : m_files)
        remaining += file.fileSize;
    if (m_totalSize < remaining)
        m_totalSize = remaining;
    m_doneSize = m_totalSize - remaining;
    m_currentSize = m_doneSize.load();

    m_stopped = false;
    try {
        m_monitorThread = std::make_unique<std::thread>(
            StartJobThread([this] { SpeedMonitorThread(this); }));
    } catch (...) {
        // The flag goes back to its idle value before the exception reaches the job.
        m_stopped = true;
        throw;
    }

    // Iterates a copy because m_files is trimmed inside the loop. After a failure, Files()
    // therefore holds exactly the files not yet fetched, starting with the failed one.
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
        // The count the caller keeps thus measures failures since the last completed file.
        retryCounter = 0;
    }
    // On success the monitor is left running until Stop or the destructor ends it.
    return true;
}

bool GameDownloader::FetchFile(const GameFileInfo& file)
{
    const std::string localName = LocalFileName(file);
    const std::string url = SignUrl(m_serverUrl, AddressPath(file));
    const std::vector<std::string> headers = MakeRequestHeaders();
    // The folder keeps its trailing '/', and the transfer file name and the stale-file scan both
    // use it as a prefix.
    const std::string folder = localName.substr(0, localName.rfind('/') + 1);

    if (!PrepareFolder(file, folder))
        return false;

    std::string error;
    TransferFile temp;
    bool ok = temp.Create(folder, error);
    if (ok) {
        CTalvikNetworkService* service = CTalvikNetworkService::GetInstance();
        ok = service && service->DownloadFile(url, temp.Stream(), headers, error,
                                              &GameDownloader::OnTransferProgress, this);
    }
    // Commit runs only after a successful transfer. ok carries each step's result, so the single
    // failure path below serves all three steps.
    ok = ok && Commit(file, temp, localName, error);
    if (ok)
        return true;

    // Reporting m_doneSize again takes back the bytes the failed transfer had already reported.
    // With no network service, the error stays empty and the message carries only the URL.
    temp.Discard();
    ReportDownloading(m_doneSize, m_totalSize);
    m_failedUrl = url;
    std::string message = FailurePrefix(m_gameId) + ", 下载文件失败：" + url;
    if (!error.empty())
        message += "，错误信息：" + error;
    LogError(message);
    return false;
}

bool GameDownloader::PrepareFolder(const GameFileInfo& file, const std::string& folder)
{
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        CreatedPaths created;
        // The missing folders are listed before they are made, so the record holds only what this
        // call adds. The list is recorded even on failure, since create_directories may have made
        // some of them before it failed.
        created.folders = MissingFolders(folder);
        std::filesystem::create_directories(folder, ec);
        m_job.RecordCreated(created);
        if (ec) {
            LogError(FailurePrefix(file.packageId) + "，创建目录失败：" + folder);
            return false;
        }
    }
    // Stale transfer files are looked for once per folder per job, not once per file.
    if (m_job.FirstVisit(folder))
        RemoveStaleTransfers(folder, m_job);
    return true;
}

bool GameDownloader::Commit(const GameFileInfo& file, TransferFile& temp,
                            const std::string& localName, std::string& error)
{
    std::uint64_t received = 0;
    if (!temp.Size(received, error))
        return false;
    // A listed size of 0 skips the check and accepts whatever arrived.
    if (file.fileSize > 0 && received != file.fileSize) {
        error = "[received " + std::to_string(received) + " bytes, expected " +
                std::to_string(file.fileSize) + "]";
        return false;
    }
    // Closing before the rename means an error raised by fclose fails the file before it takes its
    // final name.
    if (!temp.Close(error))
        return false;
    // A file that was there before stays the user's: replacing it is not creating it.
    struct stat before {};
    // Checked before the rename, because after it the final name always exists.
    const bool existed = lstat(localName.c_str(), &before) == 0;
    if (std::rename(temp.Name().c_str(), localName.c_str()) != 0) {
        error = error_text::System(errno);
        return false;
    }
    // From here the name belongs to the final file, so Discard in the destructor unlinks nothing.
    temp.Committed();
    if (!existed) {
        CreatedPaths created;
        created.files.push_back(localName);
        m_job.RecordCreated(created);
    }
    return true;
}

int GameDownloader::OnTransferProgress(void* context, std::int64_t /*dlTotal*/,
                                       std::int64_t dlNow, std::int64_t /*ulTotal*/,
                                       std::int64_t /*ulNow*/)
{
    // A return of 1 aborts the transfer. This happens with no object, or once the job was stopped
    // or replaced by a newer start.
    auto* self = static_cast<GameDownloader*>(context);
    if (!self)
        return 1;
    if (!self->m_job.IsCurrent())
        return 1;
    // A negative dlNow counts as 0. Example: 400 bytes done before plus 150 received of the
    // current file report 550.
    const std::uint64_t current =
        self->m_doneSize + static_cast<std::uint64_t>(dlNow > 0 ? dlNow : 0);
    self->ReportDownloading(current, self->m_totalSize);
    self->m_currentSize = current;
    return 0;
}

void GameDownloader::SpeedMonitorThread(GameDownloader* self)
{
    constexpr int kMonitorSlice = 50;
    // Starting from the current value means the first report, made at once, has a zero delta and
    // reads speed 0 with -1 seconds left.
    std::uint64_t previous = self->m_currentSize;
    for (;;) {
        const std::uint64_t now = self->m_currentSize;
        const std::uint64_t delta = now > previous ? now - previous : 0;
        previous = now;
        // delta is the bytes of about one second, so KiB/s is delta / 1024. Time left rounds up:
        // 5000 bytes left at 2000 per second gives (5000 + 1999) / 2000 = 3. With no progress it
        // stays -1.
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
        // Also ends once the job is stopped or replaced, even before Stop is called.
        if (self->m_stopped || !self->m_job.IsCurrent())
            break;
    }
    // A last report of 0 and -1 marks the end of the monitor.
    if (self->m_speedCallback)
        self->m_speedCallback(self->m_userData, self->m_gameId, 0, -1);
}
