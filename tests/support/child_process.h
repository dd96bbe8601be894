#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// How to start a program for a test.
struct ChildOptions {
    // args[0] is the program: a path, or a name looked up in PATH.
    std::vector<std::string> args;
    // Changes to the child's environment only: set to the value, or unset without one.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // File that receives standard output and standard error; empty keeps both.
    std::string output;
    // Standard output to /dev/null (when output is empty).
    bool quietOutput = false;
    // Standard output to this descriptor, for example a pipe's write end made with O_CLOEXEC
    // (when output is empty); -1 keeps it.
    int stdoutFd = -1;
    // File that receives standard error only (when output is empty).
    std::string errorOutput;
    // The child gets SIGTERM when the test process dies.
    bool endWithParent = false;
};

// Starts the program; -1 when no process could be made. A program that cannot be run ends
// with status 127.
pid_t StartChild(const ChildOptions& options);

// Waits for pid to end: its exit status, or 128 + the signal that ended it; -1 when pid cannot
// be waited for.
int WaitChild(pid_t pid);

// Starts the program and waits for its end; as WaitChild, -1 when it could not start.
int RunChild(const ChildOptions& options);

}  // namespace test_support
