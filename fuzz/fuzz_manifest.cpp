// ParseFileList on any manifest body: never a partial list, never a path that leaves the
// package folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::vector<GameFileInfo> files = ParseFileList(25516, u"/games/pbe", "7.1", body);
    for (const GameFileInfo& file : files) {
        if (!IsSafeManifestPath(file.path) || file.packageId != 25516 || file.version != "7.1" ||
            file.localDir != "/games/pbe")
            std::abort();
    }
    return 0;
}
