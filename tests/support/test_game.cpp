/*
 * Writes each package's files into a fresh temporary folder and runs the publish program on that
 * folder, one package at a time in array order. The folder is removed at the end of each
 * iteration, after publishing has finished.
 */
#include "tests/support/test_game.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace test_support {

bool PublishTestGame(const std::string& publishExe, const std::string& root, std::size_t gameDataBytes)
{
    namespace fs = std::filesystem;
    const struct {
        int package;
        const char* version;
        std::vector<std::pair<std::string, std::string>> files;
    } packages[] = {
        {23646, "1.0.4", {{"RiotClientServices.exe", std::string(40000, 'r')}}},
        {25516, "13.21.1",
         {{"talvik/talvik.exe", std::string(150000, 't')},
          {"talvik/config/nodes.json", "{\"nodes\": []}"},
          {"game.dat", std::string(gameDataBytes, 'g')}}},
        {332904062, "7.1", {{"data/last.bin", std::string(70000, 'l')}}},
    };
    for (const auto& p : packages) {
        TempDir source;
        for (const auto& [path, bytes] : p.files) {
            const fs::path file = fs::path(source.Path()) / path;
            fs::create_directories(file.parent_path());
            // WriteFile does not create folders, hence create_directories above; a failure returns
            // before any later package is published.
            if (!WriteFile(file, bytes))
                return false;
        }
        ChildOptions publish;
        publish.args = {publishExe, "--root", root, "--package", std::to_string(p.package), "--version", p.version,
                        source.Path()};
        publish.quietOutput = true;
        // A non-zero result stops publishing and returns false; packages already published stay
        // under root.
        if (RunChild(publish) != 0)
            return false;
    }
    return true;
}

}  // namespace test_support
