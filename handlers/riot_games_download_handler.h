#pragma once

#include <memory>
#include <thread>

#include "handlers/download_handler.h"

// The Riot Client part of a Riot game: the client package in the "Riot Client" subfolder,
// .NET Framework 3.5 enabled in the background during a first installation, and the metadata
// files through which the Riot Client finds itself and the game. Only the base of a game handler.
class RiotGamesDownloadHandler : public DownloadHandler {
public:
    static constexpr std::int32_t kRiotClientPackageId = 23646;

    RiotGamesDownloadHandler(std::int32_t gameId, std::u16string installPath, EDownloadType type);
    ~RiotGamesDownloadHandler() override;  // waits for the prerequisite task

    std::vector<std::int32_t> GetPackageIds() override;  // Download: the client; else none
    std::u16string GetPackagePath(std::int32_t packageId) override;
    void OnBeforeDownload() override;
    void OnDownloadComplete() override;

    // "ProgramData" (or the user's XDG data folder) followed by "/Riot Games"; empty when none is
    // known.
    static std::string GetRiotGamesDataPath();

protected:
    // A game's settings file: the text is head, install folder, middle, client folder, tail.
    struct ProductSettings {
        const char* metadataTail;  // below the data folder, ends with "/"
        const char* fileName;
        const char* head;
        const char* tail;
    };

    static void EnableNetFx3();
    // Replaces "RiotClientInstalls.json" through a temporary file: a failure keeps the old one.
    void WriteRiotClientInstalls();
    // Overwrites the product's settings file in place; a read-only one is left as it is.
    void WriteProductSettings(const ProductSettings& product);

    const std::u16string m_riotClientPath;  // m_installPath + "/Riot Client"

private:
    std::unique_ptr<std::thread> m_prereqThread;  // job thread only; joined by the destructor
};
