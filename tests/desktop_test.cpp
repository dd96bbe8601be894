// The real installer program on a real X server (Xvfb), once without and once with a
// compositing manager (xcompmgr), against the local download service and a UDP event sink,
// driven by xdotool. Screenshots are of the whole screen (import -window root) over a light
// desktop: the window's transparent margin must show the desktop, its card the same pixels as
// the kit's own offscreen rendering of the page.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL_image.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kit/kit.h"
#include "res/res.h"
#include "kit/widgets.h"
#include "tests/support/service_process.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_game.h"
#include "tests/support/udp_sink.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using test_support::ServiceProcess;
using test_support::TempDir;
using test_support::UdpSink;

namespace {

constexpr const char* kKey = "Wn4vQ8rT2yXb6Lp0Kd3Hs9";
constexpr int kScreenW = 1280;
constexpr int kScreenH = 800;
constexpr std::uint32_t kDesktop = 0xE0E0E0;  // the light desktop behind the window

bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// This process's environment with the given NAME=value entries added or replacing, and without
// the offscreen driver settings of this test process. Built before fork: the child only execs.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string n = name(entry);
        if (n == "SDL_VIDEODRIVER" || n == "SDL_RENDER_DRIVER" ||
            std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return name(x) == n; }))
            continue;
        env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs argv with the extra environment; its exit code (-1 when it did not exit normally).
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, std::string* out = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::vector<std::string> argStrings = argv;
    std::vector<std::string> envStrings = ChildEnvironment(env);
    std::vector<char*> args = Pointers(argStrings);
    std::vector<char*> envp = Pointers(envStrings);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process ended with SIGKILL when the object goes (unless it was waited for).
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    {
        const pid_t parent = getpid();
        std::vector<std::string> argStrings = argv;
        std::vector<std::string> envStrings = ChildEnvironment(env);
        std::vector<char*> args = Pointers(argStrings);
        std::vector<char*> envp = Pointers(envStrings);
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(1);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~Child()
    {
        if (m_pid > 0) {
            // Asked first, so that an X server removes its lock and socket.
            kill(m_pid, SIGTERM);
            int status = 0;
            if (!WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, std::chrono::seconds(5))) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
    }
    pid_t Pid() const { return m_pid; }
    // The exit code once it ended within the limit; -1 when it was killed by a signal, -2 when
    // it is still running.
    int WaitExit(std::chrono::seconds limit)
    {
        int status = 0;
        const bool ended = WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit);
        if (!ended)
            return -2;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
};

struct Screenshot {
    SDL_Surface* surface = nullptr;
    ~Screenshot() { SDL_FreeSurface(surface); }
    std::uint32_t At(int x, int y) const
    {
        SDL_Color c{};
        const auto* p = static_cast<const std::uint8_t*>(surface->pixels) + y * surface->pitch +
                        x * surface->format->BytesPerPixel;
        std::uint32_t v = 0;
        std::memcpy(&v, p, surface->format->BytesPerPixel);
        SDL_GetRGB(v, surface->format, &c.r, &c.g, &c.b);
        return static_cast<std::uint32_t>(c.r) << 16 | c.g << 8 | c.b;
    }
};

bool Near(std::uint32_t a, std::uint32_t b, int tolerance)
{
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
            return false;
    return true;
}

// Xvfb at 1280x800 on a display it picks itself and names on a pipe: no race with other
// servers. The display number; -1 when Xvfb named none.
int StartXvfb(std::unique_ptr<Child>& xvfb)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    xvfb = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                                            "1280x800x24", "-noreset", "-nolisten", "tcp"},
                                   std::vector<std::string>{});
    close(fds[1]);
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    char buffer[32];
    ssize_t n = 0;
    while (number.find('\n') == std::string::npos && poll(&ready, 1, 20000) > 0 &&
           (n = read(fds[0], buffer, sizeof buffer)) > 0)
        number.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    return number.find('\n') == std::string::npos ? -1 : std::stoi(number);
}

class Desktop : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        m_display = StartXvfb(m_xvfb);
        ASSERT_GE(m_display, 0) << "Xvfb named no display";
        const std::string display = ":" + std::to_string(m_display);
        m_env = {"DISPLAY=" + display};
        ASSERT_EQ(RunProgram({"xsetroot", "-solid", "#E0E0E0"}, m_env), 0);
        if (GetParam()) {
            m_compositor = std::make_unique<Child>(std::vector<std::string>{"xcompmgr"}, m_env);
            // xcompmgr owns the compositing selection once it runs.
            ASSERT_TRUE(WaitUntil([&] { return CompositorWindowExists(); }));
        }
    }

    bool CompositorWindowExists()
    {
        // xcompmgr names the window that holds its compositing selection "xcompmgr".
        std::string out;
        RunProgram({"xwininfo", "-root", "-children"}, m_env, &out);
        return out.find("\"xcompmgr\"") != std::string::npos;
    }

    Screenshot Take(const std::string& name)
    {
        const std::string dir = std::getenv("QUILLANE_SCREENSHOT_DIR") ? std::getenv("QUILLANE_SCREENSHOT_DIR") : ".";
        fs::create_directories(dir);
        const std::string path = dir + "/" + name + (GetParam() ? "_composited.png" : "_shaped.png");
        EXPECT_EQ(RunProgram({"import", "-window", "root", path}, m_env), 0);
        Screenshot shot;
        shot.surface = IMG_Load(path.c_str());
        EXPECT_NE(shot.surface, nullptr) << path;
        return shot;
    }

    int m_display = 0;
    std::vector<std::string> m_env;
    std::unique_ptr<Child> m_xvfb;
    std::unique_ptr<Child> m_compositor;
};

// The first file the job fetches; once it is there the transfer of the large game.dat has
// begun, which at the service's pace leaves seconds to stop or leave in.
constexpr const char* kFirstFile = "/Riot Client/RiotClientServices.exe";

// One installation's world: the published game, the event sink and the download service,
// which pauses pauseMs after every 64 KiB of a game file.
struct Installation {
    TempDir root;
    UdpSink sink;
    std::unique_ptr<ServiceProcess> service;
    int port = 0;
    int timePort = 0;

    // The installer's environment on the display env names; busAddress is its session bus.
    std::vector<std::string> Env(std::vector<std::string> env, const std::string& busAddress) const
    {
        for (const std::string& e : std::vector<std::string>{
                 "HOME=" + root.Path(), "QUILLANE_SERVICE_URL=http://127.0.0.1:" + std::to_string(port),
                 "QUILLANE_TIME_URL=http://127.0.0.1:" + std::to_string(timePort) + "/",
                 "QUILLANE_SIGNING_KEY=" + std::string(kKey), "QUILLANE_EVENT_HOST=127.0.0.1",
                 "QUILLANE_EVENT_PORT=" + std::to_string(sink.Port()), "QUILLANE_DESKTOP_DIR=" + root / "desktop",
                 "QUILLANE_REGISTRY_FILE=" + root / "registry.reg", "ProgramFiles(x86)=" + root / "games",
                 "DBUS_SESSION_BUS_ADDRESS=" + busAddress})
            env.push_back(e);
        return env;
    }
};

void StartInstallation(Installation& in, int pauseMs)
{
    ASSERT_TRUE(test_support::PublishTestGame(QUILLANE_PUBLISH_EXE, in.root / "published", 3000000));
    ASSERT_TRUE(test_support::WriteFile(in.root / "key", std::string(kKey) + "\n"));
    in.service = std::make_unique<ServiceProcess>(std::vector<std::string>{
        QUILLANE_SERVICE_EXE, "--root", in.root / "published", "--port", "0", "--time-port", "0", "--chunk-pause-ms",
        std::to_string(pauseMs), "--key-file", in.root / "key", "--log", in.root / "service.log"});
    ASSERT_TRUE(in.service->Ports(in.port, in.timePort)) << in.service->FirstLine();
}

bool SawEvent(const UdpSink& sink, const std::string& id)
{
    for (const std::string& d : sink.Datagrams())
        if (auto json = UdpSink::Inflate(d); json && json->find("\"pbe_" + id + "\"") != std::string::npos)
            return true;
    return false;
}

// The kit's own rendering of page 0, offscreen in this process: the pixels and button
// positions that the real screen is compared with and clicked at.
struct OffscreenPage {
    kit::App app;
    std::string error;
    kit::HostWindow page{res::kMainLayout};

    bool Open()
    {
        if (!app.Init(&error) || !res::Load(app, &error) || !page.Create(nullptr, &error))
            return false;
        page.EnsureLayout();
        return true;
    }
};

TEST_P(Desktop, InstallsOnARealScreenWithTheDesktopShowingThroughTheMargin)
{
    OffscreenPage offscreen;
    ASSERT_TRUE(offscreen.Open()) << offscreen.error;
    kit::HostWindow& page = offscreen.page;

    Installation in;
    ASSERT_NO_FATAL_FAILURE(StartInstallation(in, 150));
    const TempDir& root = in.root;
    UdpSink& sink = in.sink;
    const std::string folder = root / "games/pbe";
    const std::vector<std::string> env = in.Env(m_env, "unix:path=" + root / "no-bus");

    const kit::Rect install = page.FindByName("btn_install")->GetRect();
    const kit::Size size = page.ClientSize();
    const int left = (kScreenW - size.width) / 2;
    const int top = (kScreenH - size.height) / 2;

    std::uint32_t page0Centre = 0;
    for (bool signalDuringDownload : {false, true}) {
        SCOPED_TRACE(signalDuringDownload ? "SIGTERM during the download" : "install to the end");
        fs::remove_all(root / "games");
        sink.Clear();
        Child installer({QUILLANE_EXE}, env);
        ASSERT_TRUE(WaitUntil([&] { return SawEvent(sink, "downloader_launch"); }));
        ASSERT_TRUE(WaitUntil([&] {
            return RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^Quillane$"}, m_env) == 0;
        }));
        if (!signalDuringDownload) {
            Screenshot shot = Take("desktop_page0");
            ASSERT_NE(shot.surface, nullptr);
            page0Centre = shot.At(left + size.width / 2, top + size.height / 2);
            // Margin and corners show the desktop; the card shows what the kit draws.
            EXPECT_TRUE(Near(shot.At(left + 1, top + 1), shot.At(left - 20, top - 20), 24));
            EXPECT_TRUE(Near(shot.At(left + size.width - 2, top + size.height - 2),
                             shot.At(left + size.width + 20, top + size.height + 20), 24));
            if (!GetParam()) {
                EXPECT_TRUE(Near(shot.At(left + 1, top + 1), kDesktop, 2));
            }
            for (auto [x, y] : {std::pair{size.width / 2, 60}, std::pair{150, size.height / 2},
                                std::pair{size.width - 150, size.height / 2}}) {
                const kit::Color c = page.PixelAt(x, y);
                ASSERT_EQ(c.a, 255) << x << "," << y;
                EXPECT_TRUE(Near(shot.At(left + x, top + y), static_cast<std::uint32_t>(c.r) << 16 | c.g << 8 | c.b, 6))
                    << x << "," << y;
            }
        }
        ASSERT_EQ(RunProgram({"xdotool", "mousemove", std::to_string(left + (install.left + install.right) / 2),
                       std::to_string(top + (install.top + install.bottom) / 2), "click", "1"},
                      m_env),
                  0);
        ASSERT_TRUE(WaitUntil([&] { return SawEvent(sink, "downloader_install_begin"); }));
        if (signalDuringDownload) {
            ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder + kFirstFile); }));
            kill(installer.Pid(), SIGTERM);
            kill(installer.Pid(), SIGHUP);  // a second signal does not cut the clean-up short
            EXPECT_EQ(installer.WaitExit(std::chrono::seconds(60)), 1);
            EXPECT_FALSE(fs::exists(root / "games"));  // every folder was made by this installation
            EXPECT_FALSE(SawEvent(sink, "downloader_install_success"));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return SawEvent(sink, "downloader_install_success"); },
                                  std::chrono::seconds(90)));
            EXPECT_TRUE(fs::is_regular_file(folder + "/data/last.bin"));
            ASSERT_TRUE(WaitUntil([&] {
                Screenshot s = Take("desktop_page2");
                return s.surface && s.At(left + size.width / 2, top + size.height / 2) != page0Centre;
            }));
            Screenshot shot = Take("desktop_page2");
            EXPECT_TRUE(Near(shot.At(left + 1, top + 1), shot.At(left - 20, top - 20), 24));
            kill(installer.Pid(), SIGTERM);
            EXPECT_EQ(installer.WaitExit(std::chrono::seconds(30)), 1);
            EXPECT_TRUE(fs::is_regular_file(folder + "/data/last.bin"));  // a finished installation stays
        }
    }
}

// Visible windows of the installer (its window, and its message box while one is open).
int VisibleWindows(const std::vector<std::string>& env)
{
    std::string out;
    RunProgram({"xdotool", "search", "--onlyvisible", "--class", "^quillane$"}, env, &out);
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// A desktop at 192 dpi (Xft.dpi in the X resource database) gets the window at twice its layout
// size (larger than this screen, which does not matter here).
TEST_P(Desktop, HighDpiDesktopDoublesTheWindow)
{
    TempDir root;
    ASSERT_TRUE(test_support::WriteFile(root / "resources", "Xft.dpi: 192\n"));
    ASSERT_EQ(RunProgram({"xrdb", "-nocpp", "-merge", root / "resources"}, m_env), 0);
    std::vector<std::string> env = m_env;
    for (const std::string& e : std::vector<std::string>{
             "HOME=" + root.Path(), "QUILLANE_SCALE=",  // unset: the desktop decides
             "QUILLANE_DESKTOP_DIR=" + root / "desktop", "QUILLANE_REGISTRY_FILE=" + root / "registry.reg",
             "ProgramFiles(x86)=" + root / "games", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + root / "no-bus"})
        env.push_back(e);
    Child installer({QUILLANE_EXE}, env);
    ASSERT_TRUE(WaitUntil([&] { return VisibleWindows(m_env) == 1; }));
    std::string id;
    RunProgram({"xdotool", "search", "--onlyvisible", "--class", "^quillane$"}, m_env, &id);
    id = id.substr(0, id.find('\n'));
    std::string geometry;
    ASSERT_EQ(RunProgram({"xdotool", "getwindowgeometry", id}, m_env, &geometry), 0);
    EXPECT_NE(geometry.find("Geometry: 1728x1080"), std::string::npos) << geometry;
    kill(installer.Pid(), SIGTERM);
    EXPECT_EQ(installer.WaitExit(std::chrono::seconds(30)), 1);
}

// The folder chooser (the desktop portal, on a private bus), then stop and confirm during the
// download, then leave and confirm during the next: all with real clicks on the real screen.
TEST_P(Desktop, ChooserStopAndLeaveOnARealScreen)
{
    OffscreenPage offscreen;
    ASSERT_TRUE(offscreen.Open()) << offscreen.error;
    kit::HostWindow& page = offscreen.page;
    std::string& error = offscreen.error;

    Installation in;
    ASSERT_NO_FATAL_FAILURE(StartInstallation(in, 600));
    const TempDir& root = in.root;
    UdpSink& sink = in.sink;
    test_support::SessionBus bus;
    ASSERT_TRUE(bus.Running());
    const std::string picked = root / "picked place";
    test_support::FakePortal portal(FAKE_PORTAL_PATH, root / "portal-record", picked);
    ASSERT_TRUE(portal.Running());

    const std::vector<std::string> env = in.Env(m_env, std::getenv("DBUS_SESSION_BUS_ADDRESS"));

    kit::HostWindow box(res::kMessageBoxLayout);
    ASSERT_TRUE(box.Create(nullptr, &error)) << error;
    const kit::Size size = page.ClientSize();
    const int left = (kScreenW - size.width) / 2;
    const int top = (kScreenH - size.height) / 2;
    const int boxLeft = left + (size.width - box.ClientSize().width) / 2;
    const int boxTop = top + (size.height - box.ClientSize().height) / 2;
    const auto click = [&](kit::HostWindow& w, const char* name, int x0, int y0) {
        w.EnsureLayout();
        const kit::Rect r = w.FindByName(name)->GetRect();
        ASSERT_EQ(RunProgram({"xdotool", "mousemove", std::to_string(x0 + (r.left + r.right) / 2),
                              std::to_string(y0 + (r.top + r.bottom) / 2), "click", "1"},
                             m_env),
                  0)
            << name;
    };
    const auto toPage = [&](int index) {
        page.Find<kit::TabCtrl>("tab_install_page")->SetCurSel(index);
        page.RequestLayout();
    };

    Child installer({QUILLANE_EXE}, env);
    ASSERT_TRUE(WaitUntil([&] { return SawEvent(sink, "downloader_launch"); }));
    ASSERT_TRUE(WaitUntil([&] { return VisibleWindows(m_env) == 1; }));

    // The chooser's answer becomes the folder: the job writes there.
    toPage(0);
    click(page, "btn_select_dir", left, top);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(root / "portal-record"); }));
    std::string record;
    std::getline(std::ifstream(root / "portal-record"), record);
    EXPECT_EQ(record.rfind("parent=x11:", 0), 0u) << record;  // attached to the installer's window
    ASSERT_TRUE(WaitUntil([&] {  // the chooser returned: the window takes clicks again
        click(page, "btn_install", left, top);
        return SawEvent(sink, "downloader_install_begin");
    }));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(picked + "/pbe" + kFirstFile); }));

    // Stop, confirmed: back on page 0, what the installation made is gone.
    toPage(1);
    click(page, "btn_stop", left, top);
    ASSERT_TRUE(WaitUntil([&] { return VisibleWindows(m_env) == 2; }));
    click(box, "btn_ok", boxLeft, boxTop);
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(picked); }, std::chrono::seconds(60)));
    EXPECT_EQ(installer.WaitExit(std::chrono::seconds(0)), -2);  // still running

    // Install again, then leave, confirmed: the program ends with a close's code.
    sink.Clear();
    toPage(0);
    ASSERT_TRUE(WaitUntil([&] { return VisibleWindows(m_env) == 1; }));
    click(page, "btn_install", left, top);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(picked + "/pbe" + kFirstFile); }));
    toPage(1);
    click(page, "btn_close1", left, top);
    ASSERT_TRUE(WaitUntil([&] { return VisibleWindows(m_env) == 2; }));
    click(box, "btn_ok", boxLeft, boxTop);
    EXPECT_EQ(installer.WaitExit(std::chrono::seconds(60)), 1);
    // On a loaded machine the download can finish before the answer reaches the window: then
    // the installation is whole and kept, otherwise nothing of it is left.
    if (SawEvent(sink, "downloader_install_success"))
        EXPECT_EQ(fs::file_size(picked + "/pbe/game.dat"), 3000000u);
    else
        EXPECT_FALSE(fs::exists(picked));
}

// Xlib's default error handler ends the process; the installer's must not (SDL can send its
// wake-up event to a message box that was destroyed a moment before). Run in this process: with
// the default handler the whole test program ends with status 1.
TEST_P(Desktop, AnXErrorDoesNotEndTheProgram)
{
    kit::App app;
    std::string error;
    ASSERT_TRUE(app.Init(&error)) << error;
    Display* dpy = XOpenDisplay((":" + std::to_string(m_display)).c_str());
    ASSERT_NE(dpy, nullptr);
    const Window gone = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(dpy, gone);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = gone;
    event.xclient.format = 32;
    XSendEvent(dpy, gone, False, NoEventMask, &event);
    XSync(dpy, False);  // the BadWindow error arrives here
    XCloseDisplay(dpy);
    SUCCEED() << "still running after the X error";
}

// The installer under SDL's Wayland driver, on weston: its X11 back end inside Xvfb (which gives
// it a seat, so xdotool's clicks reach the window), drawn without GL (pixman), screenshots
// through weston-screenshooter.
class WaylandDesktop : public ::testing::Test {
protected:
    static constexpr std::uint32_t kBackground = 0xD8E0E8;

    void SetUp() override
    {
        const int display = StartXvfb(m_xvfb);
        ASSERT_GE(display, 0) << "Xvfb named no display";
        fs::permissions(m_runtime.Path(), fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_TRUE(test_support::WriteFile(m_runtime / "weston.ini",
                                            "[shell]\nbackground-color=0xffd8e0e8\npanel-position=none\nlocking=false\n"
                                            "animation=none\nclose-animation=none\nstartup-animation=none\n"));
        m_env = {"XDG_RUNTIME_DIR=" + m_runtime.Path(), "WAYLAND_DISPLAY=quillane-test"};
        // --debug offers the screenshot protocol to clients.
        m_weston = std::make_unique<Child>(
            std::vector<std::string>{"weston", "--backend=x11-backend.so", "--use-pixman", "--width=1280", "--height=800",
                                     "--socket=quillane-test", "--config=" + m_runtime / "weston.ini", "--debug"},
            std::vector<std::string>{"DISPLAY=:" + std::to_string(display), "XDG_RUNTIME_DIR=" + m_runtime.Path(),
                                     "WAYLAND_DISPLAY="});
        m_x11 = {"DISPLAY=:" + std::to_string(display)};
        // Three corners of the desktop's colour: the shell has drawn it (the pointer may cover
        // the fourth).
        ASSERT_TRUE(WaitUntil([&] {
            Screenshot shot = Take("");
            if (!shot.surface)
                return false;
            const int w = shot.surface->w - 5;
            const int h = shot.surface->h - 5;
            int desktop = 0;
            for (auto [x, y] : {std::pair{5, 5}, std::pair{w, 5}, std::pair{5, h}, std::pair{w, h}})
                desktop += shot.At(x, y) == kBackground;
            return desktop >= 3;
        })) << "weston showed no desktop";
        // weston's X11 back end moves its pointer by the X pointer's steps, clamped to the output,
        // so it can lag behind where X puts it: against both corners it ends where X does. Then
        // to the middle, away from the points of the window's margin that are checked, wherever
        // the shell puts the window.
        ASSERT_EQ(RunProgram({"xdotool", "mousemove", "0", "0", "mousemove", "1279", "799", "mousemove", "0", "0",
                              "mousemove", "640", "400"},
                             m_x11),
                  0);
    }

    // The whole output; kept under name when it is not empty.
    Screenshot Take(const std::string& name)
    {
        TempDir dir;
        Screenshot shot;
        if (RunProgram({"sh", "-c", "cd \"$0\" && exec weston-screenshooter", dir.Path()}, m_env) != 0)
            return shot;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            shot.surface = IMG_Load(entry.path().c_str());
        if (shot.surface && !name.empty()) {
            const char* keep = std::getenv("QUILLANE_SCREENSHOT_DIR");
            fs::create_directories(keep ? keep : ".");
            IMG_SavePNG(shot.surface, (fs::path(keep ? keep : ".") / (name + "_wayland.png")).c_str());
        }
        return shot;
    }

    TempDir m_runtime;
    std::vector<std::string> m_env;  // the Wayland session
    std::vector<std::string> m_x11;  // the X display under weston, for xdotool
    std::unique_ptr<Child> m_xvfb;
    std::unique_ptr<Child> m_weston;
};

// The compositor places the window itself: where the card's pixels are. card: opaque pixels
// of the kit's own rendering; a few may differ (the pointer can cover them).
bool FindWindow(const Screenshot& shot, const std::vector<std::tuple<int, int, std::uint32_t>>& card, kit::Size size,
                int* left, int* top)
{
    const auto matches = [&](int x, int y, const auto& p) {
        return Near(shot.At(x + std::get<0>(p), y + std::get<1>(p)), std::get<2>(p), 6);
    };
    for (int y = 0; y + size.height <= shot.surface->h; ++y)
        for (int x = 0; x + size.width <= shot.surface->w; ++x) {
            std::size_t wrong = 0;
            for (const auto& p : card)
                if (!matches(x, y, p) && ++wrong > card.size() / 50)
                    break;
            if (wrong <= card.size() / 50) {
                *left = x;
                *top = y;
                return true;
            }
        }
    return false;
}

std::uint32_t Rgb(kit::Color c) { return static_cast<std::uint32_t>(c.r) << 16 | c.g << 8 | c.b; }

// What a pixel of straight colour c at its alpha over the background looks like.
std::uint32_t Over(kit::Color c, std::uint32_t background)
{
    std::uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
        const int fg = shift == 16 ? c.r : shift == 8 ? c.g : c.b;
        const int bg = static_cast<int>((background >> shift) & 0xFF);
        out |= static_cast<std::uint32_t>((fg * c.a + bg * (255 - c.a) + 127) / 255) << shift;
    }
    return out;
}

TEST_F(WaylandDesktop, InstallsWithTheShadowBlendedOverTheDesktop)
{
    OffscreenPage offscreen;
    ASSERT_TRUE(offscreen.Open()) << offscreen.error;
    kit::HostWindow& page = offscreen.page;
    const kit::Rect install = page.FindByName("btn_install")->GetRect();
    const kit::Size size = page.ClientSize();

    Installation in;
    ASSERT_NO_FATAL_FAILURE(StartInstallation(in, 0));
    std::vector<std::string> env = in.Env(m_env, "unix:path=" + in.root / "no-bus");
    env.insert(env.end(), {"SDL_VIDEODRIVER=wayland", "DISPLAY="});
    Child installer({QUILLANE_EXE}, env);

    std::vector<std::tuple<int, int, std::uint32_t>> card;
    for (int y = 0; y < size.height; y += 16)
        for (int x = 0; x < size.width; x += 16)
            if (const kit::Color c = page.PixelAt(x, y); c.a == 255)
                card.emplace_back(x, y, Rgb(c));
    ASSERT_GT(card.size(), 1000u);
    int left = 0;
    int top = 0;
    ASSERT_TRUE(WaitUntil([&] {
        Screenshot shot = Take("");
        return shot.surface && FindWindow(shot, card, size, &left, &top);
    })) << "the window's card is not on the screen";
    Screenshot shot = Take("desktop_page0");
    ASSERT_NE(shot.surface, nullptr);
    // The margin, the corners and the shadow's graded alpha blend with the desktop.
    std::vector<std::pair<int, int>> margin = {{1, 1}, {size.width - 2, size.height - 2}};
    for (int x = 0; x < size.width / 2; ++x)
        if (const kit::Color c = page.PixelAt(x, size.height / 2); c.a > 20 && c.a < 235) {
            margin.emplace_back(x, size.height / 2);
            break;
        }
    ASSERT_EQ(margin.size(), 3u) << "no half-transparent shadow on the middle row";
    for (auto [x, y] : margin)
        EXPECT_TRUE(Near(shot.At(left + x, top + y), Over(page.PixelAt(x, y), kBackground), 3))
            << x << "," << y << ": " << std::hex << shot.At(left + x, top + y) << " for "
            << Over(page.PixelAt(x, y), kBackground);

    // A real click, through the compositor.
    ASSERT_EQ(RunProgram({"xdotool", "mousemove", std::to_string(left + (install.left + install.right) / 2),
                          std::to_string(top + (install.top + install.bottom) / 2), "click", "1"},
                         m_x11),
              0);
    const bool installed =
        WaitUntil([&] { return SawEvent(in.sink, "downloader_install_success"); }, std::chrono::seconds(90));
    if (!installed)
        Take("wayland_failure");
    ASSERT_TRUE(installed) << "see wayland_failure_wayland.png";
    EXPECT_TRUE(fs::is_regular_file(in.root / "games/pbe/data/last.bin"));
    kill(installer.Pid(), SIGTERM);
    EXPECT_EQ(installer.WaitExit(std::chrono::seconds(30)), 1);
}

INSTANTIATE_TEST_SUITE_P(XServer, Desktop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WithCompositor") : std::string("WithoutCompositor");
                         });

}  // namespace
