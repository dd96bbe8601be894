/*
 * Starts test programs with fork and execvpe, applying environment changes and output redirection
 * in the child, and waits for them. StartChild builds argv and envp in the parent and returns the
 * child's pid, leaving reaping to WaitChild; RunChild chains the two.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace test_support {

pid_t StartChild(const ChildOptions& options)
{
    if (options.args.empty())
        return -1;
    // Everything the child needs is made before the fork: a child of a threaded process may
    // only make async-signal-safe calls.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    // Each change removes every entry that begins with NAME= and then appends the new value; an
    // unset only removes.
    for (const auto& [key, value] : options.env) {
        const std::string& name = key;  // a lambda cannot capture a structured binding in clang 14
        std::erase_if(env, [&](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
        if (value)
            env.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& a : options.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken before fork so the child can compare it with getppid.
    const pid_t parent = getpid();

    const pid_t pid = fork();
    // The parent returns here with the child's pid, or -1 when fork fails.
    if (pid != 0)
        return pid;
    if (options.endWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl ran, no signal will ever come, so the child exits at
        // once.
        if (getppid() != parent)
            _exit(127);
    }
    if (!options.output.empty()) {
        // O_CLOEXEC closes this descriptor at exec; the copies dup2 makes on 1 and 2 do not carry
        // the flag, so they survive.
        const int out = open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0)
            _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
    } else {
        if (options.quietOutput) {
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, STDOUT_FILENO);
        } else if (options.stdoutFd >= 0) {
            dup2(options.stdoutFd, STDOUT_FILENO);
        }
        if (!options.errorOutput.empty()) {
            const int err = open(options.errorOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err < 0)
                _exit(127);
            dup2(err, STDERR_FILENO);
        }
    }
    // The PATH search uses the test process's own PATH, not one given in options.env. _exit skips
    // the atexit handlers and stdio buffers copied from the parent.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

int WaitChild(pid_t pid)
{
    if (pid <= 0)
        return -1;
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != pid)
        return -1;
    // For example, a child ended by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunChild(const ChildOptions& options) { return WaitChild(StartChild(options)); }

}  // namespace test_support
