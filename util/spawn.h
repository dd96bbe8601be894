#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The one way this program starts another: posix_spawn, never a shell. The child gets only
// standard input, output and error of the caller's descriptors (every other one is closed in
// it, whatever its close-on-exec flag), an empty signal mask and default signal handlers.
struct SpawnRequest {
    std::vector<std::string> args;  // program first; a name without '/' is looked up on PATH
    std::string workingFolder;      // empty: the caller's folder
    bool hidden = false;            // standard input, output and error on /dev/null
    bool newSession = false;        // own session: no controlling terminal, own signals
    int stdoutFd = -1;              // when not negative: the child's standard output
};

// Full path of an executable file named name in a folder of PATH, or empty.
std::string FindOnPath(const std::string& name);

// The child's process id, or -1 when it could not be started (no program, no folder, ...).
pid_t SpawnProgram(const SpawnRequest& request) noexcept;

// Waits for the child to end; its exit status (waitpid form), or -1.
int WaitForProgram(pid_t pid) noexcept;

// Nobody waits for the child: a detached reaper keeps it from lingering as a zombie.
void ReapInBackground(pid_t pid) noexcept;
