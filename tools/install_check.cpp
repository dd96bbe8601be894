/*
 * Verifies an installed game file by file and measures free space. A caller lists the expected
 * files with ListInstall, then passes each one to CheckFile. CheckFile stops at the cheapest
 * failing test: existence, then size, then a full CRC-32 read through FileCrc32. The CRC read
 * happens only where the listed crc passes IsCrcText. FileCrc32 and CheckFile share a stop flag,
 * and an empty error from FileCrc32 is how CheckFile tells a stop apart from a read failure.
 */
#include "tools/install_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <zlib.h>

#include "download/download_manager.h"
#include "download/game_downloader.h"
#include "handlers/download_handler.h"
#include "util/text_conv.h"

namespace install_check {

namespace {

// 1 MiB per read: this block is the only buffer FileCrc32 holds, and the stop flag is checked once
// per block.
constexpr std::size_t kBlockSize = 1 << 20;

std::string CrcText(std::uint32_t crc)
{
    char text[9];
    // Nine bytes hold eight hex digits plus the terminator; %08x pads with zeros, so 0x1a2b
    // becomes "00001a2b".
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

}  // namespace

std::int32_t ListInstall(std::int32_t gameId, const std::string& dir, EDownloadType type,
                         std::vector<GameFileInfo>& files)
{
    CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance();
    // Without the manager instance no listing can be made, so Failed is returned and files is left
    // untouched.
    if (!manager)
        return Failed;
    const std::int32_t code = manager->ListFiles(gameId, NarrowToWide(dir, kCpAcp), type, files);
    return code;
}

bool IsCrcText(const std::string& text)
{
    if (text.size() != 8)
        return false;
    for (char c : text) {
        // The cast keeps isxdigit defined for bytes above 127.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::optional<std::uint32_t> FileCrc32(const std::string& path, std::string& error,
                                       const std::atomic<bool>* stop)
{
    // Cleared first so that an empty error with no result means a stop, not a leftover message.
    error.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<unsigned char[]> block(new unsigned char[kBlockSize]);
    // crc32_z with a null buffer returns zlib's starting value for a running CRC.
    uLong crc = crc32_z(0L, Z_NULL, 0);
    for (;;) {
        if (stop && stop->load()) {
            close(fd);
            return std::nullopt;
        }
        const ssize_t n = read(fd, block.get(), kBlockSize);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        crc = crc32_z(crc, block.get(), static_cast<z_size_t>(n));
    }
    close(fd);
    return static_cast<std::uint32_t>(crc);
}

const char* ProblemName(Problem problem)
{
    switch (problem) {
    case Problem::Missing: return "missing";
    case Problem::WrongSize: return "wrong_size";
    case Problem::CrcMismatch: return "crc_mismatch";
    case Problem::Unreadable: return "unreadable";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown";
}

std::optional<FileProblem> CheckFile(const GameFileInfo& file, const std::atomic<bool>* stop,
                                     bool* stopped)
{
    if (stopped)
        *stopped = false;
    FileProblem result;
    result.file = file;
    const std::string name = LocalFileName(file);
    struct stat info {};
    // A stat that fails with EACCES is reported as Unreadable with its message; a path that does
    // not exist is reported as Missing.
    if (stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        if (errno == EACCES) {
            result.problem = Problem::Unreadable;
            result.error = std::strerror(errno);
        } else {
            result.problem = Problem::Missing;
        }
        return result;
    }
    result.actualSize = static_cast<std::uint64_t>(info.st_size);
    if (result.actualSize != file.fileSize) {
        result.problem = Problem::WrongSize;
        return result;
    }
    if (!IsCrcText(file.crc))
        return std::nullopt;
    std::string error;
    const std::optional<std::uint32_t> crc = FileCrc32(name, error, stop);
    if (!crc) {
        if (error.empty()) {
            if (stopped)
                *stopped = true;
            return std::nullopt;
        }
        result.problem = Problem::Unreadable;
        result.error = error;
        return result;
    }
    result.actualCrc = CrcText(*crc);
    // strtoul reads hex digits in either case, so a listed "00001A2B" matches a computed 0x1a2b.
    if (std::strtoul(file.crc.c_str(), nullptr, 16) == *crc)
        return std::nullopt;
    result.problem = Problem::CrcMismatch;
    return result;
}

std::optional<std::uint64_t> FreeBytes(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(dir, ec);
    if (ec)
        return std::nullopt;
    // The folder may not exist yet: its nearest existing parent is on the same file system
    // unless a mount point is created in between, which a download never does.
    while (!std::filesystem::exists(path, ec) && path.has_relative_path())
        path = path.parent_path();
    // For /srv/games/new with only /srv existing, the climb above stops at /srv. It also ends at
    // the root, where has_relative_path is false.
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0)
        return std::nullopt;
    // f_bavail counts blocks free to unprivileged users in units of f_frsize. Both values are
    // widened to 64 bits before multiplying so large file systems do not overflow the product.
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

}  // namespace install_check
