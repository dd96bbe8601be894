#include "handlers/download_handler.h"

#include <new>

#include "handlers/goose_goose_duck_download_handler.h"
#include "handlers/mirm_download_handler.h"
#include "handlers/pbe_download_handler.h"
#include "handlers/steam_download_handler.h"
#include "util/settings.h"

DownloadHandler::DownloadHandler(std::int32_t gameId, std::u16string installPath, EDownloadType type)
    : m_gameId(gameId), m_installPath(std::move(installPath)), m_downloadType(type)
{
}

std::string DownloadHandler::GetServerUrl() { return settings::ServiceUrl(); }

std::vector<std::int32_t> DownloadHandler::GetPackageIds() { return {m_gameId}; }

std::u16string DownloadHandler::GetPackagePath(std::int32_t /*packageId*/) { return m_installPath; }

DownloadHandler* CreateDownloadHandler(std::int32_t gameId, const std::u16string& installPath,
                                       EDownloadType type)
{
    try {
        switch (gameId) {
        case SteamDownloadHandler::kGameId:
            return new (std::nothrow) SteamDownloadHandler(gameId, installPath, type);
        case PBEDownloadHandler::kGameId:
            return new (std::nothrow) PBEDownloadHandler(gameId, installPath, type);
        case GooseGooseDuckDownloadHandler::kGameId:
            return new (std::nothrow) GooseGooseDuckDownloadHandler(gameId, installPath, type);
        case MIRMDownloadHandler::kGameId:
            return new (std::nothrow) MIRMDownloadHandler(gameId, installPath, type);
        default:
            return new (std::nothrow) DownloadHandler(gameId, installPath, type);
        }
    } catch (...) {  // a constructor that could not copy its strings
        return nullptr;
    }
}
