/*
 * Starts a child program with its standard output on a pipe and keeps the first line it prints;
 * the constructor blocks until that line ends or the pipe closes. m_pid stays -1 when the pipe or
 * fork fails, and both stopping paths check it before signalling.
 */
#include "tests/support/service_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace test_support {

ServiceProcess::ServiceProcess(const std::vector<std::string>& argv)
{
    int out[2];
    if (argv.empty() || pipe(out) != 0)
        return;
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        // Ties the child to the parent's death; the getppid check catches a parent that died
        // before prctl took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    char c;
    while (m_pid > 0 && read(out[0], &c, 1) == 1 && c != '\n')
        m_firstLine += c;
    close(out[0]);
}

ServiceProcess::~ServiceProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

// Returns the exit code, -1 for a signal death or no process, or -2 when waitMs passes; after -2
// m_pid stays set, so the destructor still kills and reaps it.
int ServiceProcess::StopWithin(int waitMs)
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(5000);
    }
    return -2;
}

bool ServiceProcess::Ports(int& port, int& timePort) const
{
    return std::sscanf(m_firstLine.c_str(), "%*s listening on %*s port %d, time port %d", &port,
                       &timePort) == 2;
}

}  // namespace test_support
