#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/download_types.h"

class DownloadHandler;
class JobContext;

// One file listed by a package manifest.
struct GameFileInfo {
    std::int32_t packageId = 0;
    std::string version;   // the package's version text
    std::string localDir;  // package folder, narrow (locale code set)
    std::string path;      // manifest "path", relative, "/"-separated
    std::string crc;       // manifest "crc", never compared
    std::uint64_t fileSize = 0;
};

// Version body with blanks, tabs, line feeds, vertical tabs, form feeds and carriage returns
// removed at both ends.
std::string TrimVersion(const std::string& body);

// True when a manifest path is a usable package file name (PackagePathProblem, the rule the
// publisher applies too): it stays inside the package folder and the client can address it.
bool IsSafeManifestPath(const std::string& path);

// Error codes are EDownloadStatus values (3 Failed, 4 Cancelled); they are only ever set.
std::string FetchVersion(std::int32_t packageId, const std::string& serverUrl,
                         std::int32_t& errorCode);
std::vector<GameFileInfo> FetchFileList(std::int32_t packageId, const std::u16string& folder,
                                        const std::string& version, const std::string& serverUrl,
                                        std::int32_t& errorCode);
// Empty when the manifest is unusable; never a partial list.
std::vector<GameFileInfo> ParseFileList(std::int32_t packageId, const std::u16string& folder,
                                        const std::string& version, const std::string& body);
// Copies the joined list entry by entry, reporting Preparing; empty with code 4 once the job is
// no longer the job's own.
std::vector<GameFileInfo> PrepareDownloadList(const JobContext& job,
                                              const std::vector<GameFileInfo>& joined,
                                              GameDownloadProgressCallback progress, void* user,
                                              std::int32_t& errorCode);

// The listing step of one job attempt. With an empty downloadList it builds the list and
// totalSize; with a list from an earlier attempt it only checks that the service answers and
// keeps the list. noPackages is set when the handler lists no packages. Returns the error code.
std::int32_t ListGameFiles(DownloadHandler& handler, const JobContext& job,
                           GameDownloadProgressCallback progress, void* user,
                           std::vector<GameFileInfo>& downloadList, std::uint64_t& totalSize,
                           bool& noPackages);
