#pragma once

#include "handlers/riot_games_download_handler.h"

// League of Legends public beta environment: the game's packages into the install folder and
// its product settings file after every successful download.
class PBEDownloadHandler : public RiotGamesDownloadHandler {
public:
    static constexpr std::int32_t kGameId = 25516;
    static constexpr std::int32_t kGamePackageId = 332904062;

    using RiotGamesDownloadHandler::RiotGamesDownloadHandler;
    std::vector<std::int32_t> GetPackageIds() override;
    std::u16string GetPackagePath(std::int32_t packageId) override;
    void OnDownloadComplete() override;
};
