/*
 * Starts child programs with posix_spawnp and waits for them. SpawnProgram builds a
 * null-terminated argv, a file-actions record (AddActions) and an attributes record
 * (SetAttributes). Each record is held by a small owner that destroys it only when its init
 * succeeded. The caller then either blocks in WaitForProgram or hands the pid to ReapInBackground,
 * and FindOnPath is a separate PATH lookup.
 */
#include "util/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Owners of the two posix_spawn records.
class FileActions {
public:
    // Ok is false when init failed; SpawnProgram then gives up before the record is used.
    FileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~FileActions()
    {
        if (m_ok)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool Ok() const { return m_ok; }
    posix_spawn_file_actions_t* Get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions{};
    bool m_ok = false;
};

class Attributes {
public:
    Attributes() { m_ok = posix_spawnattr_init(&m_attr) == 0; }
    ~Attributes()
    {
        if (m_ok)
            posix_spawnattr_destroy(&m_attr);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    bool Ok() const { return m_ok; }
    posix_spawnattr_t* Get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr{};
    bool m_ok = false;
};

// The child runs these actions in the order they are added. Example with hidden and stdoutFd 7: 0
// and 1 open /dev/null, 2 copies 1, then 7 replaces 1, so output goes to 7 while errors stay on
// /dev/null.
bool AddActions(const SpawnRequest& request, posix_spawn_file_actions_t* actions)
{
    if (request.hidden) {
        if (posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
            posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
            posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, STDERR_FILENO) != 0)
            return false;
    }
    // stdoutFd must still be open when this dup2 runs, which holds because closefrom is added
    // after it even when stdoutFd is 3 or higher.
    if (request.stdoutFd >= 0 &&
        posix_spawn_file_actions_adddup2(actions, request.stdoutFd, STDOUT_FILENO) != 0)
        return false;
    if (!request.workingFolder.empty() &&
        posix_spawn_file_actions_addchdir_np(actions, request.workingFolder.c_str()) != 0)
        return false;
    // Last: the descriptors above are in place; every other one goes.
    return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1) == 0;
}

bool SetAttributes(const SpawnRequest& request, posix_spawnattr_t* attributes)
{
    sigset_t none;
    sigemptyset(&none);
    // Every catchable signal back to its default; ignored ones (SIGPIPE here) would be inherited.
    sigset_t all;
    sigfillset(&all);
    // Without these flags posix_spawn ignores the mask and default set stored below.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.newSession)
        flags |= POSIX_SPAWN_SETSID;
    return posix_spawnattr_setsigmask(attributes, &none) == 0 &&
           posix_spawnattr_setsigdefault(attributes, &all) == 0 &&
           posix_spawnattr_setflags(attributes, flags) == 0;
}

}  // namespace

pid_t SpawnProgram(const SpawnRequest& request) noexcept
{
    try {
        if (request.args.empty() || request.args.front().empty())
            return -1;
        // A copy, because argv needs non-const char*; its pointers stay valid while args lives,
        // which covers the spawn call.
        std::vector<std::string> args = request.args;
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        FileActions actions;
        Attributes attributes;
        if (!actions.Ok() || !attributes.Ok() || !AddActions(request, actions.Get()) ||
            !SetAttributes(request, attributes.Get()))
            return -1;
        pid_t pid = -1;
        // posix_spawnp returns an error number instead of setting errno; any nonzero result
        // becomes -1.
        if (posix_spawnp(&pid, argv[0], actions.Get(), attributes.Get(), argv.data(), environ) != 0)
            return -1;
        return pid;
    } catch (...) {
        return -1;
    }
}

// The first PATH entry, left to right, that is executable and a regular file wins, so a folder
// with the program's name is passed over. Example: PATH "/usr/bin::/bin" and name "ls" try
// /usr/bin/ls, then /bin/ls.
std::string FindOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty())
            continue;
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        if (access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            return candidate;
    }
    return {};
}

int WaitForProgram(pid_t pid) noexcept
{
    int status = 0;
    pid_t done;
    // A wait interrupted by a signal is retried; any other failure gives -1.
    while ((done = waitpid(pid, &status, 0)) == -1 && errno == EINTR) {
    }
    return done == pid ? status : -1;
}

void ReapInBackground(pid_t pid) noexcept
{
    try {
        // The detached thread blocks in waitpid until the child ends.
        std::thread([pid] { WaitForProgram(pid); }).detach();
    } catch (...) {
        // No thread: the child stays a zombie until this process ends.
    }
}
