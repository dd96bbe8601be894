/*
 * One package, the game id, goes into the install folder; any other id gets an empty path.
 */
#include "handlers/goose_goose_duck_download_handler.h"

std::vector<std::int32_t> GooseGooseDuckDownloadHandler::GetPackageIds() { return {kGameId}; }

std::u16string GooseGooseDuckDownloadHandler::GetPackagePath(std::int32_t packageId)
{
    return packageId == kGameId ? m_installPath : std::u16string();
}
