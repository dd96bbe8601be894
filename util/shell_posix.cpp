#include "util/shell.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "util/file_descriptor.h"

extern char** environ;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Move-only owners of the two posix_spawn records.
class SpawnFileActions {
public:
    SpawnFileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~SpawnFileActions()
    {
        if (m_ok)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    bool Ok() const { return m_ok; }
    posix_spawn_file_actions_t* Get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions{};
    bool m_ok = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { m_ok = posix_spawnattr_init(&m_attr) == 0; }
    ~SpawnAttributes()
    {
        if (m_ok)
            posix_spawnattr_destroy(&m_attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    bool Ok() const { return m_ok; }
    posix_spawnattr_t* Get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr{};
    bool m_ok = false;
};

void WaitForExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> args;
    const size_t n = commandLine.size();
    size_t i = 0;
    while (i < n && IsBlank(commandLine[i]))
        ++i;
    if (i == n)
        return args;

    // The program name: quotes only group, backslashes are literal.
    std::string program;
    bool quoted = false;
    for (; i < n; ++i) {
        const char c = commandLine[i];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && IsBlank(c))
            break;
        else
            program += c;
    }
    args.push_back(std::move(program));

    while (true) {
        while (i < n && IsBlank(commandLine[i]))
            ++i;
        if (i >= n)
            break;
        std::string arg;
        quoted = false;
        while (i < n) {
            size_t backslashes = 0;
            while (i < n && commandLine[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < n && commandLine[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                    ++i;
                } else if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            arg.append(backslashes, '\\');
            if (i >= n || (!quoted && IsBlank(commandLine[i])))
                break;
            arg += commandLine[i++];
        }
        args.push_back(std::move(arg));
    }
    return args;
}

bool RunProcess(const std::string& commandLine, std::uint32_t /*creationFlags*/,
                const std::string& workingFolder, bool wait, std::uint16_t /*showCommand*/)
{
    try {
        std::vector<std::string> args = SplitCommandLine(commandLine);
        if (args.empty() || args.front().empty())
            return false;
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        SpawnFileActions actions;
        SpawnAttributes attributes;
        if (!actions.Ok() || !attributes.Ok())
            return false;
        if (!workingFolder.empty() &&
            posix_spawn_file_actions_addchdir_np(actions.Get(), workingFolder.c_str()) != 0)
            return false;
        // A new program starts with no blocked signals and SIGPIPE at its default.
        sigset_t noSignals;
        sigemptyset(&noSignals);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(attributes.Get(), &noSignals);
        posix_spawnattr_setsigdefault(attributes.Get(), &defaults);
        posix_spawnattr_setflags(attributes.Get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], actions.Get(), attributes.Get(), argv.data(), environ) != 0)
            return false;
        if (wait) {
            WaitForExit(pid);
        } else {
            // Nobody waits for it here; a detached reaper keeps it from lingering as a zombie.
            try {
                std::thread(WaitForExit, pid).detach();
            } catch (...) {
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> GetEnvironmentText(const char* name)
{
    constexpr size_t kBufferSize = 260;
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || std::strlen(value) >= kBufferSize)
        return std::nullopt;
    return std::string(value);
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

int CreateFolderTree(const std::string& path)
{
    if (path.empty())
        return ENOENT;
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        return error.value() ? error.value() : EIO;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool IsReadOnly(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

void ClearReadOnly(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return;
    chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool ReplaceFileContents(const std::string& path, const std::string& bytes, unsigned mode)
{
    static std::atomic<unsigned> counter{0};
    try {
        const std::string temp = path + ".tmp-" + std::to_string(getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1));
        FileDescriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!fd.Valid())
            return false;
        bool written = true;
        for (size_t done = 0; written && done < bytes.size();) {
            const ssize_t put = write(fd.Get(), bytes.data() + done, bytes.size() - done);
            if (put > 0)
                done += static_cast<size_t>(put);
            else if (put < 0 && errno == EINTR)
                continue;
            else
                written = false;
        }
        written = written && fsync(fd.Get()) == 0;
        if (!fd.Close() || !written || rename(temp.c_str(), path.c_str()) != 0) {
            unlink(temp.c_str());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}
