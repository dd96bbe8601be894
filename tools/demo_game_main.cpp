// quillane-demo-game: writes a made-up game of three packages (23646 launcher, 25516 game
// with the accelerator, 332904062 extra game data) with deterministic content, to be
// published with quillane-publish.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/tool_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: quillane-demo-game --out DIR\n"
    "\n"
    "Writes DIR/23646, DIR/25516 and DIR/332904062: a few hundred files in nested folders\n"
    "(some names with blanks or non-ASCII letters), a few MB in all. The same files with the\n"
    "same bytes every time. Existing DIR/<package> folders are replaced.\n"
    "Publish each with: quillane-publish --root ROOT --package ID --version V DIR/ID\n";

// This is the 64-bit FNV-1a hash; seeding from the path makes a file's size and bytes depend only
// on its name, not on the order of the Add calls.
uint64_t Fnv1a(const std::string& text)
{
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

class SplitMix {
public:
    explicit SplitMix(uint64_t seed) : m_state(seed) {}
    // This is the splitmix64 step: each call advances the state by a fixed odd constant and mixes
    // the result.
    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

private:
    uint64_t m_state;
};

struct DemoFile {
    std::string path;
    size_t size;
    bool text;
};

class DemoPackage {
public:
    void Add(const std::string& path, size_t minSize, size_t maxSize)
    {
        SplitMix rng(Fnv1a(path));
        // The size falls in [minSize, maxSize); with equal bounds, it is exactly minSize.
        size_t size = minSize + (maxSize > minSize ? rng.Next() % (maxSize - minSize) : 0);
        bool text = path.ends_with(".txt") || path.ends_with(".ini") || path.ends_with(".cfg") ||
                    path.ends_with(".json") || path.ends_with(".yaml");
        m_files.push_back({path, size, text});
    }

    const std::vector<DemoFile>& Files() const { return m_files; }

private:
    std::vector<DemoFile> m_files;
};

std::string Content(const std::string& package, const DemoFile& file)
{
    // The package id and the 0x51 xor give a seed different from the one that chose the size.
    SplitMix rng(Fnv1a(package + "/" + file.path) ^ 0x51u);
    std::string data;
    data.reserve(file.size + 64);
    if (file.text) {
        data = "# " + file.path + "\n";
        // Lines are added until the text reaches the size; the resize below then cuts the last
        // line to the exact size.
        for (int line = 0; data.size() < file.size; ++line)
            data += "key_" + std::to_string(line) + "=" + std::to_string(rng.Next() % 100000) + "\n";
    } else {
        while (data.size() < file.size) {
            uint64_t v = rng.Next();
            // Each value is copied in the host's byte order, eight bytes at a time.
            data.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    // This trims the overshoot of the last line or last 8-byte block down to exactly file.size.
    data.resize(file.size);
    return data;
}

DemoPackage Launcher()
{
    DemoPackage p;
    p.Add("RiotClientServices.exe", 200000, 300000);
    p.Add("Client/client.exe", 150000, 250000);
    p.Add("Client/resources/app.bin", 100000, 160000);
    for (const char* lang : {"ar", "cs", "de", "el", "en-GB", "en-US", "es-ES", "es-MX", "fr", "hu", "it", "ja",
                             "ko", "pl", "pt-BR", "ro", "ru", "th", "tr", "vi", "zh-CN", "zh-TW"})
        p.Add(std::string("Client/locales/") + lang + ".pak", 2000, 12000);
    for (int i = 1; i <= 4; ++i) {
        std::string plugin = "Plugins/plugin " + std::to_string(i);
        p.Add(plugin + "/index.json", 200, 1500);
        p.Add(plugin + "/assets/bundle.js", 4000, 20000);
    }
    p.Add("Plugins/plugin-manifest.json", 500, 2000);
    p.Add("Config/client settings.yaml", 300, 900);
    return p;
}

DemoPackage Game()
{
    DemoPackage p;
    p.Add("Game/Game.exe", 400000, 500000);
    p.Add("Game/Config/game.cfg", 300, 1200);
    p.Add("Game/Config/input settings.ini", 300, 1200);
    p.Add("Game/Config/语言 设置.ini", 200, 800);
    p.Add("Launcher.exe", 120000, 200000);
    p.Add("talvik/talvik.exe", 150000, 200000);
    p.Add("talvik/talvik 说明.txt", 500, 2000);
    p.Add("talvik/config/nodes.json", 800, 3000);
    const char* adjectives[] = {"Amber", "Silent", "Iron", "Crimson", "Frost", "Golden",
                                "Hollow", "Swift", "Ember", "Stone", "Storm", "Velvet"};
    const char* nouns[] = {"Fox", "Owl", "Wolf", "Lantern", "River", "Blade", "Tide", "Crow", "Moth", "Oak", "Sparrow"};
    for (const char* adjective : adjectives)
        for (const char* noun : nouns)
            p.Add(std::string("Game/DATA/FINAL/Heroes/") + adjective + " " + noun + ".pak", 6000, 20000);
    for (int map = 1; map <= 5; ++map)
        p.Add("Game/DATA/FINAL/Maps/Map" + std::to_string(map) + ".pak", 30000, 90000);
    for (const char* locale : {"en_US", "zh_CN", "ko_KR", "de_DE", "fr_FR", "pt_BR"}) {
        p.Add(std::string("Game/DATA/FINAL/Localized/Global.") + locale + ".pak", 8000, 30000);
        p.Add(std::string("Game/DATA/Menu/fontconfig_") + locale + ".txt", 400, 2500);
    }
    for (int i = 0; i < 12; ++i)
        p.Add("Game/DATA/Sounds/sfx/bank " + std::to_string(i) + ".bnk", 5000, 25000);
    p.Add("Game/Logs/read me.txt", 100, 400);
    p.Add("Game/Plugins/Café Crème/plugin.json", 200, 600);
    return p;
}

DemoPackage ExtraData()
{
    DemoPackage p;
    p.Add("Game/DATA/FINAL/UI.pak", 200000, 300000);
    p.Add("Game/DATA/FINAL/Global/Global.pak", 150000, 220000);
    for (int i = 1; i <= 24; ++i)
        p.Add("Game/DATA/FINAL/Items/item pack " + std::to_string(i) + ".pak", 3000, 15000);
    for (int i = 1; i <= 16; ++i)
        p.Add("Game/DATA/FINAL/Shaders/shader_" + std::to_string(i) + ".bin", 2000, 9000);
    for (const char* name : {"loading screen.png", "splash.png", "icône.png", "background.jpg"})
        p.Add(std::string("Game/DATA/Images/") + name, 10000, 40000);
    p.Add("Game/DATA/patch notes.txt", 1000, 4000);
    return p;
}

bool WritePackage(const fs::path& out, const std::string& id, const DemoPackage& package, size_t& files,
                  uint64_t& bytes)
{
    const fs::path dir = out / id;
    std::error_code ec;
    // Clearing the folder first means files from an earlier run cannot linger; a failure here is
    // ignored.
    fs::remove_all(dir, ec);
    for (const DemoFile& file : package.Files()) {
        fs::path target = dir / file.path;
        // A folder that cannot be created is not reported here; it shows up as a failed stream
        // after close.
        fs::create_directories(target.parent_path(), ec);
        std::ofstream stream(target, std::ios::binary | std::ios::trunc);
        std::string data = Content(id, file);
        stream.write(data.data(), static_cast<std::streamsize>(data.size()));
        stream.close();
        // The check comes after close, so failures to open, write or flush are all caught.
        if (!stream) {
            std::fprintf(stderr, "quillane-demo-game: cannot write %s\n", target.c_str());
            return false;
        }
        // The counters are the caller's and keep adding up across all three packages.
        ++files;
        bytes += data.size();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (tools::AnswerVersion(argc, argv, "quillane-demo-game"))
        return 0;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // --out needs a following value; a trailing --out with nothing after it counts as a bad
        // argument.
        if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else {
            std::fprintf(stderr, "quillane-demo-game: bad argument %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    if (out.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    size_t files = 0;
    uint64_t bytes = 0;
    // The packages are written in order, and the first failure stops the run; packages already
    // written stay on disk.
    if (!WritePackage(out, "23646", Launcher(), files, bytes) || !WritePackage(out, "25516", Game(), files, bytes) ||
        !WritePackage(out, "332904062", ExtraData(), files, bytes))
        return 1;
    std::printf("demo game written to %s: %zu files, %llu bytes\n", out.c_str(), files,
                static_cast<unsigned long long>(bytes));
    return 0;
}
