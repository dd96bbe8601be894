#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/download_types.h"
#include "download/manifest.h"

// Checking an installed game against its packages' manifests, for quillane-cli verify and
// repair, and the free-space figure used before a download.
namespace install_check {

// The game's files as a download lists them: the same handler, the same signed requests.
// Registers gameId with the download manager for the listing (the engine's listing stops when
// the id is not registered) and removes it again. Returns 0 or the engine's error code
// (Failed when the service could not be reached or gave no usable list, AlreadyRunning,
// HandlerFailed).
std::int32_t ListInstall(std::int32_t gameId, const std::string& dir, EDownloadType type,
                         std::vector<GameFileInfo>& files);

// True when text is exactly 8 hexadecimal digits (either case).
bool IsCrcText(const std::string& text);

// CRC-32 (zlib) of a whole file, read in fixed-size blocks so memory stays flat. Nothing when
// it cannot be read (error set) or when stop became true (error empty).
std::optional<std::uint32_t> FileCrc32(const std::string& path, std::string& error,
                                       const std::atomic<bool>* stop = nullptr);

enum class Problem { Missing, WrongSize, CrcMismatch, Unreadable };

struct FileProblem {
    GameFileInfo file;
    Problem problem = Problem::Missing;
    std::uint64_t actualSize = 0;  // WrongSize, CrcMismatch
    std::string actualCrc;         // CrcMismatch: 8 lower-case hex digits
    std::string error;             // Unreadable
};

// "missing", "wrong_size", "crc_mismatch", "unreadable".
const char* ProblemName(Problem problem);

// The problem of one listed file, nothing when it is whole. The CRC is compared only where the
// manifest's crc is 8 hex digits. stop (may be null) ends a long CRC early: then the result is
// nothing and *stopped is set.
std::optional<FileProblem> CheckFile(const GameFileInfo& file, const std::atomic<bool>* stop,
                                     bool* stopped);

// Bytes available to an unprivileged user on the file system that holds dir, or on that of its
// nearest existing parent when dir does not exist yet. Nothing when statvfs fails.
std::optional<std::uint64_t> FreeBytes(const std::string& dir);

}  // namespace install_check
