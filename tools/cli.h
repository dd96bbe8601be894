#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "download/manifest.h"

// The commands of quillane-cli and what they share.
namespace cli {

struct Options {
    std::int32_t gameId = -1;
    std::string dir;
    bool update = false;        // download: an update job
    bool json = false;          // JSON lines on standard output
    bool noSpaceCheck = false;  // download, repair: skip the free-space check
};

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // verify: the install is not whole
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;  // verify, repair: no usable list from the service
inline constexpr int kExitInterrupted = 130;

// Set by SIGINT and SIGTERM once InstallInterruptHandler ran.
extern std::atomic<bool> g_interrupted;
void InstallInterruptHandler();

// Stops the HTTP service's workers and the manager, letting the last status event leave.
void Shutdown();

// True when bytes fit in the free space of dir's file system; otherwise prints a message naming
// both figures and returns false. A file system that cannot be asked passes with a warning.
bool CheckSpace(const std::string& dir, std::uint64_t bytes);

std::uint64_t TotalSize(const std::vector<GameFileInfo>& files);

int RunDownload(const Options& options);
int RunVerify(const Options& options);
int RunRepair(const Options& options);

}  // namespace cli
