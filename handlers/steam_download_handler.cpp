/*
 * Two listed packages and a third that only gets a path, all into the install folder; any other id
 * gets an empty path.
 */
#include "handlers/steam_download_handler.h"

std::vector<std::int32_t> SteamDownloadHandler::GetPackageIds()
{
    return {kGameId, kLauncherPackageId};
}

std::u16string SteamDownloadHandler::GetPackagePath(std::int32_t packageId)
{
    switch (packageId) {
    case kGameId:
    case kLauncherPackageId:
    case kExtraPackageId:
        return m_installPath;
    default:
        return {};
    }
}
