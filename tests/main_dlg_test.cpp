// The installer window, driven by real clicks under SDL's offscreen driver, against the real
// local download service (quillane-service) and a real UDP sink for its events.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/service_process.h"
#include <json/json.h>

#include "app/end_signals.h"
#include "app/main_dlg.h"
#include "app/message_box.h"
#include "download/download_manager.h"
#include "download/job_sleep.h"
#include "net/network_service.h"
#include "kit/kit.h"
#include "kit/testing.h"
#include "res/res.h"
#include "tests/support/ui_environment.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_game.h"
#include "tests/support/session_bus.h"
#include "tests/support/udp_sink.h"

namespace fs = std::filesystem;
namespace kt = kit::testing;
using test_support::EnvOverride;
using test_support::TempDir;
using test_support::UdpSink;

namespace {

constexpr const char* kKey = "Wn4vQ8rT2yXb6Lp0Kd3Hs9";  // 22 characters

kit::App* g_app = nullptr;
TempDir* g_temp = nullptr;
UdpSink* g_sink = nullptr;
std::vector<std::unique_ptr<EnvOverride>> g_env;

// The engine's waits: 1 ms each, and none passes while g_hold is set, so a test can hold a job
// in its retry wait (and its speed monitor) for as long as it likes.
std::atomic<bool> g_hold{false};
void TestSleep(int /*ms*/)
{
    while (g_hold)
        usleep(1000);
    usleep(1000);
}

std::string Root() { return g_temp->Path(); }

void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A loopback port bound but never listened on: connections to it are refused, and nobody else
// can take it while the descriptor is held.
int HoldRefusingPort(int& fd)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// The client's addresses on two held ports where nothing answers yet; Release() frees them for
// a service started right after on the same ports.
class RefusingPorts {
    int m_fds[2] = {-1, -1};  // first: the ports below are taken through it

public:
    RefusingPorts()
        : files(HoldRefusingPort(m_fds[0])),
          time(HoldRefusingPort(m_fds[1])),
          m_url("QUILLANE_SERVICE_URL", "http://127.0.0.1:" + std::to_string(files)),
          m_timeUrl("QUILLANE_TIME_URL", "http://127.0.0.1:" + std::to_string(time) + "/")
    {
    }
    ~RefusingPorts() { Release(); }
    RefusingPorts(const RefusingPorts&) = delete;
    RefusingPorts& operator=(const RefusingPorts&) = delete;
    void Release()
    {
        for (int& fd : m_fds) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }

    const int files;
    const int time;

private:
    EnvOverride m_url;
    EnvOverride m_timeUrl;
};

// The real local download service, on ports it picks itself unless given, with the client's
// addresses pointed at it; ends with the object (or the test process).
class Service {
public:
    explicit Service(const std::vector<std::string>& failOnce = {}, int port = 0, int timePort = 0)
    {
        std::vector<std::string> args = {QUILLANE_SERVICE_EXE, "--root", Root() + "/published",
                                         "--port", std::to_string(port), "--time-port",
                                         std::to_string(timePort), "--log", Root() + "/service.log"};
        for (const std::string& suffix : failOnce) {
            args.push_back("--fail-once");
            args.push_back(suffix);
        }
        m_process = std::make_unique<test_support::ServiceProcess>(args);
        int files = 0, time = 0;
        m_running = m_process->Ports(files, time);
        if (m_running) {
            m_url = std::make_unique<EnvOverride>("QUILLANE_SERVICE_URL",
                                                  "http://127.0.0.1:" + std::to_string(files));
            m_timeUrl = std::make_unique<EnvOverride>(
                "QUILLANE_TIME_URL", "http://127.0.0.1:" + std::to_string(time) + "/");
        }
    }
    bool Running() const { return m_running; }
    const std::string& FirstLine() const { return m_process->FirstLine(); }

private:
    std::unique_ptr<test_support::ServiceProcess> m_process;
    bool m_running = false;
    std::unique_ptr<EnvOverride> m_url;
    std::unique_ptr<EnvOverride> m_timeUrl;
};

class WindowEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_temp = new TempDir;
        g_sink = new UdpSink;
        const std::string root = Root();
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/desktop");
        // Stand-ins: a folder picker that answers what the test wrote, and "wine", which
        // records every program the window starts.
        WriteFile(root + "/bin/zenity", "#!/bin/sh\ncat \"" + root + "/picked\"\n");
        WriteFile(root + "/bin/wine", "#!/bin/sh\necho \"$PWD|$1\" >> \"" + root + "/started\"\n");
        fs::permissions(root + "/bin/zenity", fs::perms::owner_all);
        fs::permissions(root + "/bin/wine", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        const std::pair<const char*, std::string> vars[] = {
            {"PATH", root + "/bin:" + (path ? path : "/usr/bin:/bin")},
            {"HOME", root + "/home"},
            {"ProgramFiles(x86)", root + "/Program Files (x86)"},
            {"ProgramData", root + "/ProgramData"},
            {"QUILLANE_DESKTOP_DIR", root + "/desktop"},
            {"QUILLANE_REGISTRY_FILE", root + "/registry.reg"},
            {"QUILLANE_EVENT_HOST", "127.0.0.1"},
            {"QUILLANE_EVENT_PORT", std::to_string(g_sink->Port())},
            {"QUILLANE_SIGNING_KEY", kKey},
            // No session bus unless a test starts its own: the zenity stand-in is the chooser.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/no-bus"},
        };
        for (const auto& [name, value] : vars)
            g_env.push_back(std::make_unique<EnvOverride>(name, value));
        SetJobSleepFunction(&TestSleep);
        ASSERT_TRUE(test_support::PublishTestGame(QUILLANE_PUBLISH_EXE, root + "/published", 300000));

        test_support::UiEnvironment::Start(&g_app);
    }
    void TearDown() override
    {
        delete g_app;
        SetJobSleepFunction(nullptr);
        g_env.clear();
        delete g_sink;
        delete g_temp;
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WindowEnv);

// Runs the loop until cond holds or 30 s have passed.
bool WaitFor(const std::function<bool()>& cond)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    g_app->RunUntil([&] { return cond() || std::chrono::steady_clock::now() > deadline; });
    return cond();
}

void Screenshot(kit::HostWindow& w, const std::string& name)
{
    const char* dir = std::getenv("QUILLANE_SCREENSHOT_DIR");
    const std::string folder = dir ? dir : ".";
    fs::create_directories(folder);
    EXPECT_TRUE(w.SaveScreenshot(folder + "/" + name));
}

// The window's usage events so far, as "id" or "id|source".
std::vector<std::string> WindowEvents()
{
    std::vector<std::string> events;
    for (const std::string& datagram : g_sink->Datagrams()) {
        const auto json = UdpSink::Inflate(datagram);
        if (!json)
            continue;
        Json::Value value;
        std::istringstream in(*json);
        std::string errors;
        if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors))
            continue;
        const std::string id = value["x_event_id"].asString();
        if (id.rfind("pbe_", 0) != 0)
            continue;
        EXPECT_EQ(value["_x"].asString(), "talvik_event_track");
        const std::string source = value["x_source"].asString();
        events.push_back(source.empty() ? id : id + "|" + source);
    }
    return events;
}

bool WaitForEvents(std::size_t count)
{
    return WaitFor([&] { return WindowEvents().size() >= count; });
}

class Window : public CMainDlg {
public:
    using CMainDlg::OnCloseRequest;
    kit::TabCtrl& Tab() { return *Find<kit::TabCtrl>("tab_install_page"); }
    int Page() { return Tab().CurSel(); }
    kit::Edit& Folder() { return *Find<kit::Edit>("edid_install_dir"); }
    kit::Widget& W(const char* name) { return *FindByName(name); }
    std::u16string Status() { return W("text_download_progress").Text(); }

    void Click(const char* name) { kt::Click(*this, W(name)); }
    // Clicks name, which opens a message box; inside the box runs during, then answer is clicked.
    void ClickAnswering(const char* name, const char* answer,
                        const std::function<void(CMessageBox&)>& during = {})
    {
        const kit::Rect r = W(name).GetRect();
        kt::PushClick(*this, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        bool asked = false;
        // The box may open only after other modal work (the folder chooser): a timer of this
        // window, which fires inside any loop, looks for it until it is there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        m_onTestTimer = [&] {
            CMessageBox* box = CMessageBox::Open();
            if (!box && std::chrono::steady_clock::now() < deadline)
                return;
            KillTimer(kTestTimer);
            if (!box)
                return;
            asked = true;
            if (during)
                during(*box);
            kt::Click(*box, *box->FindByName(answer));
        };
        SetTimer(kTestTimer, 5);
        kt::Pump();
        KillTimer(kTestTimer);
        m_onTestTimer = nullptr;
        EXPECT_TRUE(asked) << name << " asked nothing";
    }
    void SetFolder(const std::string& folder)
    {
        Folder().SetText(std::u16string(folder.begin(), folder.end()));
    }

protected:
    void OnTimer(int id) override
    {
        if (id == kTestTimer && m_onTestTimer)
            m_onTestTimer();
        else
            CMainDlg::OnTimer(id);
    }

private:
    static constexpr int kTestTimer = 9001;
    std::function<void()> m_onTestTimer;
};

class InstallerWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sink->Clear();
        g_hold = false;
        fs::remove(Root() + "/started");
    }
    void TearDown() override { g_hold = false; }

    std::u16string Text(const char* key) { return g_app->String(key); }
};

TEST_F(InstallerWindow, InstallsFromFolderPageToDonePageThenStartsAcceleratorAndGame)
{
    Service service;
    ASSERT_TRUE(service.Running());
    const std::string folder = Root() + "/Program Files (x86)/pbe";
    fs::remove_all(Root() + "/Program Files (x86)");
    fs::remove_all(Root() + "/desktop");
    fs::create_directories(Root() + "/desktop");
    {
        Window w;
        ASSERT_TRUE(w.Create());
        w.CenterWindow();
        w.Show();
        EXPECT_EQ(w.Folder().Text(), u"" + std::u16string(folder.begin(), folder.end()));
        EXPECT_EQ(w.Page(), 0);
        Screenshot(w, "app_page0_folder.png");

        w.Click("btn_install");
        EXPECT_EQ(w.Page(), 1);
        ASSERT_TRUE(WaitFor([&] { return w.Page() == 2; }));
        EXPECT_EQ(w.Find<kit::ProgressBar>("progress_download_install")->Value(), 100);
        Screenshot(w, "app_page2_done.png");

        EXPECT_EQ(ReadFile(folder + "/game.dat"), std::string(300000, 'g'));
        EXPECT_TRUE(fs::is_regular_file(folder + "/talvik/talvik.exe"));
        EXPECT_TRUE(fs::is_regular_file(folder + "/data/last.bin"));
        EXPECT_TRUE(fs::is_regular_file(folder + "/Riot Client/RiotClientServices.exe"));

        // Launchers: the accelerator's with "-e=7", the game's with the empty game subfolder.
        const std::string acc = ReadFile(Root() + "/desktop/Talvik加速器.desktop");
        EXPECT_NE(acc.find("Exec=wine \"" + folder + "/talvik/talvik.exe\" \"-e=7\"\n"), std::string::npos) << acc;
        const std::string game = ReadFile(Root() + "/desktop/LeagueClient.desktop");
        EXPECT_NE(game.find("Exec=wine \"" + folder + "//LeagueClient.exe\"\n"), std::string::npos) << game;
        EXPECT_NE(game.find("Path=" + folder + "/\n"), std::string::npos) << game;

        w.Click("btn_start_acc");
        EXPECT_TRUE(w.IsCreated());
        w.Click("btn_start_game");
        EXPECT_FALSE(w.IsCreated());
    }
    // Both programs run detached and append on their own time, in either order.
    const auto started = [] {
        std::vector<std::string> lines;
        std::istringstream in(fs::exists(Root() + "/started") ? ReadFile(Root() + "/started") : "");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    ASSERT_TRUE(WaitFor([&] { return started().size() >= 2; }));
    EXPECT_EQ(started(), (std::vector<std::string>{
                             folder + "/Riot Client|" + folder + "/Riot Client/RiotClientServices.exe",
                             folder + "/talvik|" + folder + "/talvik/talvik.exe",
                         }));
    ASSERT_TRUE(WaitForEvents(5));
    EXPECT_EQ(WindowEvents(), (std::vector<std::string>{
                                  "pbe_downloader_launch",
                                  "pbe_downloader_install_begin",
                                  "pbe_downloader_install_success",
                                  "pbe_downloader_launch_btn_click|acc",
                                  "pbe_downloader_launch_btn_click|start game",
                              }));
}

TEST_F(InstallerWindow, WithoutAnyBaseFolderTheBoxStartsEmptyAndInstallAsksForAFolder)
{
    EnvOverride pf("ProgramFiles(x86)", std::nullopt);
    EnvOverride home("HOME", std::nullopt);
    Window w;
    ASSERT_TRUE(w.Create());
    w.Show();
    EXPECT_EQ(w.Folder().Text(), u"");
    std::u16string message;
    w.ClickAnswering("btn_install", "btn_ok", [&](CMessageBox& box) {
        message = box.FindByName("text_msg")->Text();
        EXPECT_FALSE(box.FindByName("btn_cancel")->IsVisible());
        Screenshot(box, "app_message_folder.png");
    });
    EXPECT_EQ(message, u"安装路径不存在\n请重新设置安装路径");
    EXPECT_EQ(w.Page(), 0);

    // A folder that cannot be made is refused the same way.
    w.SetFolder("/proc/quillane/pbe");
    w.ClickAnswering("btn_install", "btn_close");
    EXPECT_EQ(w.Page(), 0);

    // So is one the game's settings files cannot carry; nothing of it is made.
    for (const std::string name : {"a\"b", "a\\b", "a\nb"}) {
        w.SetFolder(Root() + "/" + name + "/pbe");
        message.clear();
        w.ClickAnswering("btn_install", "btn_ok", [&](CMessageBox& box) {
            message = box.FindByName("text_msg")->Text();
        });
        EXPECT_EQ(message, u"安装路径不存在\n请重新设置安装路径") << name;
        EXPECT_EQ(w.Page(), 0);
        EXPECT_FALSE(fs::exists(Root() + "/" + name)) << name;
    }

    // The picker's answer gets "/pbe" whatever it ends with; cancelling leaves the box alone.
    WriteFile(Root() + "/picked", "/\n");
    w.Click("btn_select_dir");
    EXPECT_EQ(w.Folder().Text(), u"//pbe");
    WriteFile(Root() + "/picked", "");
    w.Click("btn_select_dir");
    EXPECT_EQ(w.Folder().Text(), u"//pbe");
    w.Click("btn_close");
    EXPECT_FALSE(w.IsCreated());
}

TEST_F(InstallerWindow, StopKeepsTheUsersFilesAndTheSameFolderInstallsAgain)
{
    Service service({"/data/last.bin"});
    ASSERT_TRUE(service.Running());
    // The user's folder already holds files of its own, one of them with a name of the game.
    const std::string folder = Root() + "/user games";
    fs::remove_all(folder);
    WriteFile(folder + "/notes.txt", "mine");
    WriteFile(folder + "/game.dat", "older copy");
    Window w;
    ASSERT_TRUE(w.Create());
    w.Show();
    w.SetFolder(folder);

    g_hold = true;  // the failed last file waits in the retry wait
    w.Click("btn_install");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder + "/talvik/config/nodes.json") && w.Status() != Text("text_progress_init"); }));
    EXPECT_EQ(w.Page(), 1);
    EXPECT_TRUE(w.W("text_size_total").IsVisible());
    Screenshot(w, "app_page1_progress.png");

    w.ClickAnswering("btn_stop", "btn_cancel");
    EXPECT_TRUE(w.W("btn_stop").IsEnabled());
    w.ClickAnswering("btn_stop", "btn_ok", [&](CMessageBox& box) {
        EXPECT_EQ(box.FindByName("text_msg")->Text(), u"确定停止安装吗？");
        Screenshot(box, "app_message_stop.png");
    });
    EXPECT_FALSE(w.W("btn_stop").IsEnabled());
    EXPECT_EQ(w.W("btn_stop").Text(), u"停止中...");
    EXPECT_EQ(w.W("btn_stop").Text(), Text("btn_text_stopping"));
    EXPECT_EQ(w.Page(), 1);
    Screenshot(w, "app_page1_stopping.png");

    g_hold = false;
    ASSERT_TRUE(WaitFor([&] { return w.Page() == 0; }));
    EXPECT_TRUE(w.W("btn_stop").IsEnabled());
    EXPECT_EQ(w.W("btn_stop").Text(), Text("btn_text_stop"));
    // What the job wrote is gone; what was there before stays (the replaced file included).
    EXPECT_FALSE(fs::exists(folder + "/talvik"));
    EXPECT_FALSE(fs::exists(folder + "/Riot Client"));
    EXPECT_FALSE(fs::exists(folder + "/data"));
    EXPECT_EQ(ReadFile(folder + "/notes.txt"), "mine");
    EXPECT_TRUE(fs::exists(folder + "/game.dat"));
    EXPECT_TRUE(fs::is_directory(folder));

    // The same folder, again: the service answers every file now.
    w.Click("btn_install");
    ASSERT_TRUE(WaitFor([&] { return w.Page() == 2; }));
    EXPECT_TRUE(fs::is_regular_file(folder + "/data/last.bin"));
    EXPECT_EQ(ReadFile(folder + "/notes.txt"), "mine");
}

TEST_F(InstallerWindow, LeavingDuringTheJobHidesAtOnceAndEndsAfterTheJobStopped)
{
    Service service({"/data/last.bin"});
    ASSERT_TRUE(service.Running());
    const std::string base = Root() + "/leave";
    fs::remove_all(base);
    Window w;
    ASSERT_TRUE(w.Create());
    w.Show();
    w.SetFolder(base + "/deep/pbe");

    g_hold = true;
    w.Click("btn_install");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(base + "/deep/pbe/talvik/config/nodes.json"); }));

    // Cancelled: nothing happens.
    w.ClickAnswering("btn_close1", "btn_cancel");
    EXPECT_TRUE(w.IsShown());
    w.ClickAnswering("btn_close1", "btn_ok", [&](CMessageBox& box) {
        EXPECT_EQ(box.FindByName("text_msg")->Text(), u"当前安装未完成，确认退出吗？");
        EXPECT_EQ(box.FindByName("btn_ok")->Text(), u"退出");
        EXPECT_EQ(box.FindByName("btn_cancel")->Text(), u"取消");
        Screenshot(box, "app_message_leave.png");
        // A close request while the box is open is ignored.
        w.OnCloseRequest();
        kt::RequestClose(w);
        EXPECT_TRUE(w.IsCreated());
        EXPECT_TRUE(box.IsModalRunning());
    });
    EXPECT_FALSE(w.IsShown());
    EXPECT_TRUE(w.IsCreated());  // until the job has stopped
    w.OnCloseRequest();          // asks nothing again while it waits
    EXPECT_EQ(CMessageBox::Open(), nullptr);

    g_hold = false;
    ASSERT_TRUE(WaitFor([&] { return !w.IsCreated(); }));
    EXPECT_FALSE(fs::exists(base));  // every folder of it was made by this installation
}

// Every wait of the window ends with the job's final status, whenever it arrives: while the
// stop or leave box is open (the real job finishes), or after the stop or leave was confirmed
// (the job outran the stop: its final report comes through the progress callback, as from the
// job's thread, because the real job would race the stop to produce it).
TEST_F(InstallerWindow, AnyFinalStatusEndsTheStopAndLeaveWaits)
{
    enum class When { BoxOpen, AfterConfirm };
    struct Case {
        const char* button;  // opens the question
        When when;
        std::int32_t status;
        int page;     // -1: the window is gone
        bool retry;   // the failure page
        bool kept;    // what the job wrote is still there
    } cases[] = {
        {"btn_stop", When::BoxOpen, Completed, 2, false, true},
        {"btn_close1", When::BoxOpen, Completed, -1, false, true},
        {"btn_stop", When::AfterConfirm, Completed, 2, false, true},
        {"btn_stop", When::AfterConfirm, NothingToDownload, 2, false, true},
        {"btn_stop", When::AfterConfirm, HandlerFailed, 1, true, true},
        {"btn_stop", When::AfterConfirm, Cancelled, 0, false, false},
        {"btn_close1", When::AfterConfirm, Completed, -1, false, true},
        {"btn_close1", When::AfterConfirm, HandlerFailed, -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + (c.when == When::BoxOpen ? " box open " : " confirmed ") +
                     std::to_string(c.status));
        Service service({"/data/last.bin"});
        ASSERT_TRUE(service.Running());
        const std::string base = Root() + "/outran";
        fs::remove_all(base);
        {
            Window w;
            ASSERT_TRUE(w.Create());
            w.Show();
            w.SetFolder(base + "/pbe");
            g_hold = true;  // the failed last file waits in the retry wait
            w.Click("btn_install");
            ASSERT_TRUE(WaitFor([&] { return fs::exists(base + "/pbe/talvik/config/nodes.json"); }));
            const auto user = reinterpret_cast<void*>(static_cast<std::uintptr_t>(w.Handle()));
            const auto report = [&](std::int32_t status) {
                GameDownloadProgressInfo info;
                info.gameId = CMainDlg::kGameId;
                info.status = status;
                std::thread([&] { CMainDlg::OnProgress(user, info); }).join();
            };
            if (c.when == When::BoxOpen) {
                w.ClickAnswering(c.button, "btn_ok", [&](CMessageBox&) {
                    g_hold = false;  // the retried file arrives and the job completes
                    EXPECT_TRUE(WaitFor([&] { return w.Page() == 2; }));
                });
            } else {
                w.ClickAnswering(c.button, "btn_ok");
                EXPECT_EQ(w.CurrentState(), std::string(c.button) == "btn_stop" ? CMainDlg::State::Stopping
                                                                                  : CMainDlg::State::Leaving);
                report(c.status);
            }
            if (c.page < 0) {
                EXPECT_TRUE(WaitFor([&] { return !w.IsCreated(); }));
            } else {
                EXPECT_TRUE(WaitFor([&] { return w.Page() == c.page && w.CurrentState() != CMainDlg::State::Stopping; }));
                EXPECT_TRUE(w.IsCreated());
                EXPECT_EQ(w.W("btn_retry").IsVisible(), c.retry);
                if (c.page == 1) {
                    EXPECT_EQ(w.CurrentState(), CMainDlg::State::Failed);
                }
            }
            EXPECT_EQ(fs::exists(base + "/pbe/talvik/config/nodes.json"), c.kept);
            // The real job's own end (it was told to stop) changes nothing any more.
            g_hold = false;
            CTalvikNetworkService::GetInstance(false)->StopWorkers();  // waits for the job
            kt::Pump();
            if (c.page >= 0) {
                EXPECT_EQ(w.Page(), c.page);
            }
        }
        CTalvikGameDownloadManager::GetInstance(true);
    }
}

// SIGTERM, SIGINT and SIGHUP, sent to this process for real, end the window the way its
// destruction does: no question (an open one is dismissed), the running job is stopped and
// waited for, what this installation created is gone. Later signals are taken and dropped.
TEST_F(InstallerWindow, TerminationSignalsEndTheWindowWithoutAQuestionAndDiscard)
{
    enum class At { FolderPage, Download, LeaveBoxOpen };
    const struct {
        At at;
        int first;
        int second;
    } cases[] = {
        {At::FolderPage, SIGTERM, SIGTERM},
        {At::Download, SIGTERM, SIGINT},
        {At::Download, SIGHUP, SIGTERM},
        {At::LeaveBoxOpen, SIGINT, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.at)) + " signal " + std::to_string(c.first));
        Service service({"/data/last.bin"});
        ASSERT_TRUE(service.Running());
        const std::string base = Root() + "/signalled";
        fs::remove_all(base);
        int firstSeen = 0;
        {
            Window w;
            ASSERT_TRUE(w.Create());
            w.Show();
            w.SetFolder(base + "/deep/pbe");
            std::atomic<int> calls{0};
            EndSignals signals([&](int signal) {
                firstSeen = signal;
                ++calls;
                g_app->PostTask([&] { w.EndFromOutside(); });
            });
            if (c.at != At::FolderPage) {
                g_hold = true;
                w.Click("btn_install");
                ASSERT_TRUE(WaitFor([&] { return fs::exists(base + "/deep/pbe/talvik/config/nodes.json"); }));
            }
            bool asked = false;
            if (c.at == At::LeaveBoxOpen) {
                const kit::Rect r = w.W("btn_close1").GetRect();
                kt::PushClick(w, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
                g_app->PostTask([&] {
                    asked = CMessageBox::Open() != nullptr;
                    kill(getpid(), c.first);
                });
            } else {
                kill(getpid(), c.first);
            }
            ASSERT_TRUE(WaitFor([&] { return !w.IsCreated(); }));
            EXPECT_EQ(asked, c.at == At::LeaveBoxOpen);
            EXPECT_EQ(CMessageBox::Open(), nullptr);
            kill(getpid(), c.second);  // would end this process if it were not taken
            EXPECT_TRUE(WaitFor([&] { return signals.Count() == 2; }));
            EXPECT_EQ(calls, 1);
            g_hold = false;
        }  // the destruction stops the job, waits for it and discards
        EXPECT_EQ(firstSeen, c.first);
        EXPECT_FALSE(fs::exists(base));
        EXPECT_FALSE(CTalvikGameDownloadManager::GetInstance()->IsJobRegistered(CMainDlg::kGameId));
        CTalvikGameDownloadManager::GetInstance(true);
    }
}

// The folder chooser (here the desktop portal on a private bus) waits for the user on a thread
// of its own: the window keeps painting, takes no input meanwhile, and a click made then (on the
// close button) is dropped, not run once the chooser returns.
TEST_F(InstallerWindow, FolderChooserIsModalWhileTheWindowKeepsPainting)
{
    test_support::SessionBus bus;
    ASSERT_TRUE(bus.Running());
    const std::string record = Root() + "/portal-record";
    fs::remove(record);
    const std::string chosen = Root() + "/chosen place";
    test_support::FakePortal portal(FAKE_PORTAL_PATH, record, chosen, true);
    ASSERT_TRUE(portal.Running());
    Window w;
    ASSERT_TRUE(w.Create());
    w.Show();
    const kit::Rect pick = w.W("btn_select_dir").GetRect();
    const kit::Rect close = w.W("btn_close").GetRect();
    kt::PushClick(w, (pick.left + pick.right) / 2, (pick.top + pick.bottom) / 2);
    bool ran = false;
    g_app->PostTask([&] {
        ran = true;
        EXPECT_TRUE(WaitFor([&] { return fs::exists(record); }));
        EXPECT_FALSE(w.IsEnabled());
        kt::PushClick(w, (close.left + close.right) / 2, (close.top + close.bottom) / 2);
        kt::Pump();
        EXPECT_TRUE(w.IsCreated());
        w.SetFolder("/typed/meanwhile");
        EXPECT_TRUE(w.IsDirty());
        EXPECT_TRUE(WaitFor([&] { return !w.IsDirty(); }));  // painted while the chooser is open
        kt::PushClick(w, (close.left + close.right) / 2, (close.top + close.bottom) / 2);
        portal.Release();
    });
    kt::Pump();
    EXPECT_TRUE(ran);
    kt::Pump();
    EXPECT_TRUE(w.IsCreated());
    EXPECT_TRUE(w.IsEnabled());
    EXPECT_EQ(w.Folder().Text(), std::u16string(chosen.begin(), chosen.end()) + u"/pbe");
    EXPECT_NE(ReadFile(record).find("directory=true;"), std::string::npos);
}

TEST_F(InstallerWindow, WithoutAnyChooserTheUserIsToldOnceToTypeThePath)
{
    EnvOverride path("PATH", Root() + "/no-programs");
    Window w;
    ASSERT_TRUE(w.Create());
    w.Show();
    const std::u16string before = w.Folder().Text();
    std::u16string told;
    w.ClickAnswering("btn_select_dir", "btn_ok", [&](CMessageBox& box) {
        told = box.FindByName("text_msg")->Text();
        Screenshot(box, "app_message_no_chooser.png");
    });
    EXPECT_EQ(told, CMainDlg::kNoChooserText);
    bool asked = false;
    const kit::Rect pick = w.W("btn_select_dir").GetRect();
    kt::PushClick(w, (pick.left + pick.right) / 2, (pick.top + pick.bottom) / 2);
    g_app->PostTask([&] {
        if (CMessageBox* box = CMessageBox::Open()) {
            asked = true;
            kt::Click(*box, *box->FindByName("btn_ok"));
        }
    });
    kt::Pump();
    EXPECT_FALSE(asked);
    EXPECT_EQ(w.Folder().Text(), before);
}

TEST_F(InstallerWindow, FailedJobShowsRetryAndRetryCompletesOnceTheServiceIsBack)
{
    RefusingPorts ports;  // nothing answers there yet
    const std::string folder = Root() + "/failing/pbe";
    fs::remove_all(Root() + "/failing");
    Window w;
    ASSERT_TRUE(w.Create());
    w.Show();
    w.SetFolder(folder);
    w.Click("btn_install");
    ASSERT_TRUE(WaitFor([&] { return w.W("btn_retry").IsVisible(); }));
    EXPECT_FALSE(w.W("btn_stop").IsVisible());
    EXPECT_EQ(w.Status(), Text("text_download_failed"));
    EXPECT_EQ(w.W("text_download_progress").TextColor(), (kit::Color{0xFF, 0x33, 0x33, 0xFF}));
    Screenshot(w, "app_page1_failed.png");

    ports.Release();
    Service service({}, ports.files, ports.time);
    ASSERT_TRUE(service.Running()) << service.FirstLine();
    w.Click("btn_retry");
    EXPECT_TRUE(w.W("btn_stop").IsVisible());
    EXPECT_FALSE(w.W("btn_retry").IsVisible());
    EXPECT_EQ(w.W("text_download_progress").TextColor(), (kit::Color{0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(WaitFor([&] { return w.Page() == 2; }));
    EXPECT_TRUE(fs::is_regular_file(folder + "/data/last.bin"));
}

TEST_F(InstallerWindow, RefusedStartOffersRetryWhichStartsTheJob)
{
    Service service;
    ASSERT_TRUE(service.Running());
    const std::string folder = Root() + "/refused/pbe";
    Window w;
    ASSERT_TRUE(w.Create());
    w.Show();
    w.SetFolder(folder);
    // Another job of the game runs (it cannot write its folder, so it keeps retrying and then
    // waits after Failed): the window's start is refused.
    ASSERT_TRUE(CTalvikGameDownloadManager::GetInstance()->StartDownload(
        CMainDlg::kGameId, u"/dev/null/blocked", nullptr, nullptr, nullptr));
    w.Click("btn_install");
    EXPECT_EQ(w.Page(), 1);
    EXPECT_TRUE(w.W("btn_retry").IsVisible());
    EXPECT_EQ(w.Status(), Text("text_download_failed"));

    CTalvikGameDownloadManager::GetInstance()->StopDownload(CMainDlg::kGameId);
    w.Click("btn_retry");
    ASSERT_TRUE(WaitFor([&] { return w.Page() == 2; }));
}

TEST_F(InstallerWindow, ClosingWhileAJobWaitsAfterFailureStopsItAndDiscards)
{
    RefusingPorts ports;  // nothing answers: the job fails and then waits for the user
    const std::string base = Root() + "/closed";
    fs::remove_all(base);
    {
        Window w;
        ASSERT_TRUE(w.Create());
        w.Show();
        w.SetFolder(base + "/pbe");
        w.Click("btn_install");
        ASSERT_TRUE(WaitFor([&] { return w.W("btn_retry").IsVisible(); }));
        w.Destroy();  // a close that does not ask
    }  // the destructor stops the waiting job and waits for it
    EXPECT_FALSE(fs::exists(base));
    EXPECT_FALSE(CTalvikGameDownloadManager::GetInstance()->IsJobRegistered(CMainDlg::kGameId));
    CTalvikGameDownloadManager::GetInstance(true);
}

TEST_F(InstallerWindow, StartGameWithoutLauncherFolderStartsNothingAndCloses)
{
    const std::string folder = Root() + "/no launcher/pbe";
    fs::create_directories(folder + "/talvik");
    Window w;
    ASSERT_TRUE(w.Create());
    w.Show();
    w.SetFolder(folder);
    w.Tab().SetCurSel(2);
    w.Click("btn_start_acc");  // no talvik.exe either
    EXPECT_TRUE(w.IsCreated());
    w.Click("btn_start_game");
    EXPECT_FALSE(w.IsCreated());
    EXPECT_FALSE(fs::exists(Root() + "/started"));
}

TEST_F(InstallerWindow, ClosingEndsTheLoopWithCodeOne)
{
    Window w;
    ASSERT_TRUE(w.Create());
    w.Show();
    w.Click("btn_min");
    g_app->PostTask([&] { kt::RequestClose(w); });
    EXPECT_EQ(g_app->Run(), 1);
    EXPECT_FALSE(w.IsCreated());
}

TEST(InstallerProgram, StartsInItsOwnFolderSendsTheLaunchEventAndEndsOnQuit)
{
    g_sink->Clear();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir("/") != 0)
            _exit(126);
        execl(QUILLANE_EXE, QUILLANE_EXE, "--ignored", "argument", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(g_sink->WaitForCount(1, std::chrono::seconds(20)));
    EXPECT_EQ(WindowEvents(), std::vector<std::string>{"pbe_downloader_launch"});
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/cwd", static_cast<int>(pid));
    EXPECT_EQ(fs::read_symlink(link), fs::path(QUILLANE_EXE).parent_path());
    kill(pid, SIGTERM);  // ends it like a close, with a close's exit code
    kill(pid, SIGINT);   // and a second signal does not cut that short
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
