/*
 * Defaults for a handler: it downloads from the service URL setting, and has one package, the game
 * id, placed in the install path exactly as given.
 */
#include "handlers/download_handler.h"

#include "util/settings.h"

DownloadHandler::DownloadHandler(std::int32_t gameId, std::u16string installPath, EDownloadType type)
    : m_gameId(gameId), m_installPath(std::move(installPath)), m_downloadType(type)
{
}

std::string DownloadHandler::GetServerUrl() { return settings::ServiceUrl(); }

std::vector<std::int32_t> DownloadHandler::GetPackageIds() { return {m_gameId}; }

std::u16string DownloadHandler::GetPackagePath(std::int32_t /*packageId*/) { return m_installPath; }
