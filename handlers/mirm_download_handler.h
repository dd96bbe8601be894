#pragma once

#include "handlers/download_handler.h"

// After every successful download: enables .NET Framework 3.5, runs the engine prerequisite
// installer from the client folder and records the client and launcher in the registry.
class MIRMDownloadHandler : public DownloadHandler {
public:
    static constexpr std::int32_t kGameId = 28942;
    static constexpr std::int32_t kLauncherPackageId = 332904049;
    static constexpr std::int32_t kExtraPackageId = 338183711;  // placed, never listed

    using DownloadHandler::DownloadHandler;
    std::vector<std::int32_t> GetPackageIds() override;
    std::u16string GetPackagePath(std::int32_t packageId) override;
    void OnDownloadComplete() override;
};
