#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// Publishes with the quillane-publish at publishExe, under root, the small game the window tests
// install: the launcher package 23646 (into "Riot Client"), the game package 25516 and 332904062,
// whose "data/last.bin" comes last, so a failure there leaves the rest written. gameDataBytes:
// the size of the game's one large file, "game.dat". True when every package was published.
bool PublishTestGame(const std::string& publishExe, const std::string& root, std::size_t gameDataBytes);

}  // namespace test_support
