#pragma once

#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// A private session bus (dbus-daemon) for one test: DBUS_SESSION_BUS_ADDRESS names it while
// the object lives; the daemon is killed with it. No service is started on demand, so only what
// the test runs answers on it.
class SessionBus {
public:
    SessionBus()
        : m_config(WriteConfig(m_dir)),
          m_daemon({"/usr/bin/dbus-daemon", "--config-file=" + m_config, "--nofork", "--nopidfile",
                    "--print-address=1"}),
          m_env("DBUS_SESSION_BUS_ADDRESS", m_daemon.FirstLine())
    {
    }
    bool Running() const { return m_daemon.FirstLine().rfind("unix:", 0) == 0; }

private:
    static std::string WriteConfig(const TempDir& dir)
    {
        const std::string path = dir / "session.conf";
        std::ofstream(path) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir=" << dir.Path() << "</listen>"
                               "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        return path;
    }

    TempDir m_dir;
    std::string m_config;
    ServiceProcess m_daemon;
    EnvOverride m_env;
};

// The stand-in portal (fake_portal) on the current session bus, answering answer ("-": the
// user cancels); with holdAnswer the answer waits for Release().
class FakePortal {
public:
    FakePortal(const std::string& program, const std::string& record, const std::string& answer,
               bool holdAnswer = false)
        : m_process(holdAnswer ? std::vector<std::string>{program, record, answer, "--wait-signal"}
                               : std::vector<std::string>{program, record, answer})
    {
    }
    bool Running() const { return m_process.FirstLine() == "ready"; }
    void Release() const { ::kill(m_process.Pid(), SIGUSR1); }

private:
    ServiceProcess m_process;
};

}  // namespace test_support
