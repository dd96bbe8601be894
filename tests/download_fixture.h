#pragma once

// Helpers for the download engine's end-to-end tests: temporary folders, environment
// overrides, and the real local download service (quillane-service) on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "download/download_manager.h"
#include "download/job_context.h"
#include "download/job_sleep.h"
#include "net/network_service.h"
#include "tests/support/child_process.h"
#include "tests/support/env_override.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_sink.h"
#include "util/debug_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace engine_test {

namespace fs = std::filesystem;

inline constexpr const char* kKey = "k3yForTests0123456789a";  // 22 characters

// The shared temporary folder, seen as a path.
class TempDir {
public:
    const fs::path& Path() const { return m_path; }

private:
    test_support::TempDir m_dir;
    fs::path m_path{m_dir.Path()};
};

using test_support::EnvOverride;
using test_support::ReadFile;

inline void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    test_support::WriteFile(path, bytes);
}

// Deterministic bytes of a given length, different per seed.
inline std::string Bytes(std::size_t length, unsigned seed)
{
    std::string data(length, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return data;
}


// Runs a tool to completion; its exit status.
inline int RunTool(const std::vector<std::string>& args)
{
    test_support::ChildOptions options;
    options.args = args;
    options.quietOutput = true;
    return test_support::RunChild(options);
}

// Publishes every file of files (relative path -> bytes) as version of package under root.
inline void Publish(const fs::path& root, int package, const std::string& version,
                    const std::vector<std::pair<std::string, std::string>>& files)
{
    TempDir source;
    for (const auto& [path, bytes] : files)
        WriteFile(source.Path() / path, bytes);
    ASSERT_EQ(RunTool({QUILLANE_PUBLISH_EXE, "--root", root.string(), "--package",
                       std::to_string(package), "--version", version, source.Path().string()}),
              0);
}

// The real local download service on free loopback ports; the client's settings point at it
// while the object lives. Ends the service when destroyed, or when the test process dies.
class LocalService {
public:
    // failOnce: path suffixes answered with 500 once; knobs: further service arguments.
    explicit LocalService(const fs::path& root, const std::vector<std::string>& failOnce = {},
                          const std::vector<std::string>& knobs = {})
        : m_key("QUILLANE_SIGNING_KEY", kKey), m_log(m_logDir.Path() / "requests.log")
    {
        std::vector<std::string> args = {QUILLANE_SERVICE_EXE, "--root", root.string(),
                                         "--port", "0", "--time-port", "0", "--log",
                                         m_log.string()};
        for (const std::string& suffix : failOnce) {
            args.push_back("--fail-once");
            args.push_back(suffix);
        }
        args.insert(args.end(), knobs.begin(), knobs.end());
        m_process = std::make_unique<test_support::ServiceProcess>(args);
        int port = 0, timePort = 0;
        if (m_process->Ports(port, timePort)) {
            m_timePort = timePort;
            m_url = "http://127.0.0.1:" + std::to_string(port);
            m_serviceEnv = std::make_unique<EnvOverride>("QUILLANE_SERVICE_URL", m_url);
            m_timeEnv = std::make_unique<EnvOverride>(
                "QUILLANE_TIME_URL", "http://127.0.0.1:" + std::to_string(timePort) + "/");
        }
    }
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    bool Running() const { return !m_url.empty(); }
    // Ends the service gracefully (stalled replies are let go and logged) and waits up to
    // waitMs; its exit status, negative when it did not exit in time. The request log is
    // complete afterwards.
    int Stop(int waitMs = 30000)
    {
        m_stopped = true;
        return m_process ? m_process->StopWithin(waitMs) : -1;
    }
    const std::string& Url() const { return m_url; }

    // One JSON object per request served so far. The service writes a request's line after
    // answering it: this first waits until it has no line still to come.
    std::vector<Json::Value> Requests() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::optional<int> n = InFlight();
        if (!n && !m_stopped && Running())
            ADD_FAILURE() << "the service does not tell the requests it still answers";
        for (; n && *n > 0; n = InFlight()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the service still answers " << *n << " requests";
                break;
            }
            usleep(2000);
        }
        std::vector<Json::Value> requests;
        std::ifstream in(m_log);
        std::string line;
        Json::CharReaderBuilder builder;
        while (std::getline(in, line)) {
            Json::Value value;
            std::string errors;
            std::istringstream stream(line);
            if (Json::parseFromStream(builder, stream, &value, &errors))
                requests.push_back(value);
        }
        return requests;
    }
    // Requests whose path ends with suffix.
    std::size_t CountRequests(const std::string& suffix) const { return Statuses(suffix).size(); }
    // Statuses of the requests whose path ends with suffix, in the order they were answered.
    std::vector<int> Statuses(const std::string& suffix) const
    {
        std::vector<int> statuses;
        for (const Json::Value& r : Requests()) {
            const std::string path = r["path"].asString();
            if (path.size() >= suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                statuses.push_back(r["status"].asInt());
        }
        return statuses;
    }

private:
    // Requests the service has taken and not yet logged (its time port answers GET /in-flight);
    // nothing when it does not answer, after Stop, when its log is complete.
    std::optional<int> InFlight() const
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::nullopt;
        const timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_timePort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        const std::string request = "GET /in-flight HTTP/1.0\r\n\r\n";
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[512];
            ssize_t n = 0;
            while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                reply.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
        const std::size_t body = reply.find("\r\n\r\n");
        if (reply.rfind("HTTP/1.0 200", 0) != 0 && reply.rfind("HTTP/1.1 200", 0) != 0)
            return std::nullopt;
        if (body == std::string::npos)
            return std::nullopt;
        return std::atoi(reply.c_str() + body + 4);
    }

    EnvOverride m_key;
    TempDir m_logDir;
    fs::path m_log;
    std::unique_ptr<test_support::ServiceProcess> m_process;
    std::string m_url;
    std::unique_ptr<EnvOverride> m_serviceEnv;
    std::unique_ptr<EnvOverride> m_timeEnv;
    int m_timePort = 0;
    bool m_stopped = false;
};

// Waits until every job of gameId has run to its very end (handler released, registration
// ended). The id must be free (its jobs stopped or done): a registration of the test's own then
// waits for the earlier jobs, as a new job would. False on time-out.
inline bool WaitJobsEnded(std::int32_t gameId,
                          std::chrono::seconds timeout = std::chrono::seconds(30))
{
    CTalvikGameDownloadManager* manager = CTalvikGameDownloadManager::GetInstance();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::shared_ptr<JobContext> probe;
    while (!(probe = manager->AcquireJob(gameId, nullptr, nullptr))) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto ended = std::async(std::launch::async, [&] { return probe->WaitForEarlierJobs(); });
    if (ended.wait_until(deadline) != std::future_status::ready)
        manager->StopDownload(gameId);  // ends the wait, with false
    const bool result = ended.get();
    probe.reset();
    return result;
}

// Switches the process's debug log on into a file of a temporary folder while it lives.
class DebugLogCapture {
public:
    DebugLogCapture() : m_program("QUILLANE_DEBUG_PROGRAM", (m_dir.Path() / "engine").string())
    {
        WriteFile(m_dir.Path() / "engine.switch", "");
        g_debugLog.Setup();
    }
    ~DebugLogCapture() { g_debugLog.Close(); }
    DebugLogCapture(const DebugLogCapture&) = delete;
    DebugLogCapture& operator=(const DebugLogCapture&) = delete;

    // The messages logged so far, without the time and thread prefix.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        std::istringstream in(ReadFile(m_dir.Path() / "engine.log"));
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t at = line.find(" ERROR ");
            if (at != std::string::npos)
                messages.push_back(line.substr(at + 7));
        }
        return messages;
    }

private:
    TempDir m_dir;
    EnvOverride m_program;
};

// For a whole test program: the manager's events go to a UDP sink on a free port (*sink while
// the program runs), the engine waits through sleep, and the engine shuts down in order.
class EngineEnvironment : public ::testing::Environment {
public:
    EngineEnvironment(JobSleepFn sleep, test_support::UdpSink** sink) : m_sleep(sleep), m_sink(sink) {}
    void SetUp() override
    {
        *m_sink = new test_support::UdpSink;
        CTalvikGameDownloadManager::SetEventPort((*m_sink)->Port());
        SetJobSleepFunction(m_sleep);
    }
    void TearDown() override
    {
        if (CTalvikNetworkService* service = CTalvikNetworkService::GetInstance())
            service->StopWorkers();
        CTalvikNetworkService::GetInstance(true);
        CTalvikGameDownloadManager::GetInstance(true);
        delete *m_sink;
        *m_sink = nullptr;
        SetJobSleepFunction(nullptr);
    }

private:
    JobSleepFn m_sleep;
    test_support::UdpSink** m_sink;
};

}  // namespace engine_test
