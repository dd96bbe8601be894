#pragma once

#include <cstdint>
#include <string>

#include "handlers/download_handler.h"

// The handler for a game id; null when allocation fails. The caller owns the result.
DownloadHandler* CreateDownloadHandler(std::int32_t gameId, const std::u16string& installPath,
                                       EDownloadType type);

// Tests make handlers of their own (a hook that throws); nullptr restores the game handlers.
// Set it before any job runs.
using DownloadHandlerFactory = DownloadHandler* (*)(std::int32_t gameId,
                                                    const std::u16string& installPath,
                                                    EDownloadType type);
void SetDownloadHandlerFactory(DownloadHandlerFactory factory);
