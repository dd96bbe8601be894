/*
 * Turns a game id into its handler subclass, or the plain DownloadHandler for unknown ids, behind
 * a swappable function pointer. Callers use CreateDownloadHandler, which loads the pointer
 * atomically, so a test may replace it through SetDownloadHandlerFactory.
 */
#include "handlers/handler_factory.h"

#include <atomic>
#include <new>

#include "handlers/goose_goose_duck_download_handler.h"
#include "handlers/mirm_download_handler.h"
#include "handlers/pbe_download_handler.h"
#include "handlers/steam_download_handler.h"

namespace {

DownloadHandler* CreateGameHandler(std::int32_t gameId, const std::u16string& installPath,
                                   EDownloadType type)
{
    // Nothrow new covers allocation failure, and the catch covers an exception from inside a
    // constructor, so either failure comes back to the caller as nullptr.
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

std::atomic<DownloadHandlerFactory> g_factory{&CreateGameHandler};

}  // namespace

DownloadHandler* CreateDownloadHandler(std::int32_t gameId, const std::u16string& installPath,
                                       EDownloadType type)
{
    return g_factory.load()(gameId, installPath, type);
}

void SetDownloadHandlerFactory(DownloadHandlerFactory factory)
{
    // A null argument restores CreateGameHandler, so g_factory never holds null and
    // CreateDownloadHandler can call it without a check.
    g_factory.store(factory ? factory : &CreateGameHandler);
}
