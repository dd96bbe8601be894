#pragma once

#include "handlers/download_handler.h"

// Two packages into the install folder; nothing to do on the machine.
class SteamDownloadHandler : public DownloadHandler {
public:
    static constexpr std::int32_t kGameId = 24197;
    static constexpr std::int32_t kLauncherPackageId = 332904061;
    static constexpr std::int32_t kExtraPackageId = 338667108;  // placed, never listed

    using DownloadHandler::DownloadHandler;
    std::vector<std::int32_t> GetPackageIds() override;
    std::u16string GetPackagePath(std::int32_t packageId) override;
};
