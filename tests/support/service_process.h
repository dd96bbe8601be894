#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// A service program run as a child of the test: started with argv, its first line of standard
// output read (the "listening" line), killed with the object or when the test process dies.
class ServiceProcess {
public:
    explicit ServiceProcess(const std::vector<std::string>& argv);
    ~ServiceProcess();  // SIGKILL: a graceful stop would wait out idle or stalled connections
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    const std::string& FirstLine() const { return m_firstLine; }
    pid_t Pid() const { return m_pid; }
    // The ports of a "... listening on HOST port N, time port M" line; false when it is not one.
    bool Ports(int& port, int& timePort) const;

private:
    pid_t m_pid = -1;
    std::string m_firstLine;
};

}  // namespace test_support
