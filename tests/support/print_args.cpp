// Test helper: records the folder it runs in and its arguments (after the program name) in
// $PRINT_ARGS_DIR/<own file name>.out, each followed by a null byte. $PRINT_ARGS_SLEEP_MS delays
// the record, so that a caller can tell whether it waited.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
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
    std::fwrite(cwd, 1, std::string(cwd).size() + 1, out);
    for (int i = 1; i < argc; ++i)
        std::fwrite(argv[i], 1, std::string(argv[i]).size() + 1, out);
    std::fclose(out);
    return std::rename(temp.c_str(), target.c_str()) == 0 ? 0 : 5;
}
