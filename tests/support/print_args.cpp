// Test helper: records the folder it runs in and its arguments (after the program name) in
// $PRINT_ARGS_DIR/<own file name>.out, each followed by a null byte. $PRINT_ARGS_SLEEP_MS delays
// the record, so that a caller can tell whether it waited. The descriptors it was started with go
// to $PRINT_ARGS_DIR/<own file name>.out.fds, one "number target" line each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Read before this program opens anything, leaving out the listing's own descriptor.
std::string InheritedDescriptors()
{
    std::string lines;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return "unreadable\n";
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir))
            continue;
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        lines += std::string(entry->d_name) + " " + (n > 0 ? std::string(target, n) : "?") + "\n";
    }
    closedir(dir);
    return lines;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string descriptors = InheritedDescriptors();
    const char* dir = std::getenv("PRINT_ARGS_DIR");
    if (dir == nullptr || argc < 1)
        return 2;
    if (const char* sleepMs = std::getenv("PRINT_ARGS_SLEEP_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleepMs)));
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return 3;
    const std::string target = std::string(dir) + "/" + name + ".out";
    const std::string temp = target + ".part";
    FILE* out = std::fopen(temp.c_str(), "wb");
    if (out == nullptr)
        return 4;
    if (FILE* fds = std::fopen((target + ".fds").c_str(), "wb")) {
        std::fwrite(descriptors.data(), 1, descriptors.size(), fds);
        std::fclose(fds);
    }
    std::fwrite(cwd, 1, std::string(cwd).size() + 1, out);
    for (int i = 1; i < argc; ++i)
        std::fwrite(argv[i], 1, std::string(argv[i]).size() + 1, out);
    std::fclose(out);
    return std::rename(temp.c_str(), target.c_str()) == 0 ? 0 : 5;
}
