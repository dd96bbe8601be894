#include "handlers/steam_download_handler.h"

std::vector<std::int32_t> SteamDownloadHandler::GetPackageIds() { return {kGameId, 332904061}; }

std::u16string SteamDownloadHandler::GetPackagePath(std::int32_t packageId)
{
    switch (packageId) {
    case kGameId:
    case 332904061:
    case 338667108:
        return m_installPath;
    default:
        return {};
    }
}
