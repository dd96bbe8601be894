/*
 * Tries the XDG desktop portal first, then zenity, then kdialog as found on PATH, and stops at the
 * first that is there, so a cancel in the portal does not fall through to a chooser program.
 * Chooser programs write to a pipe that is polled so that a cancel can end them. Only an answer
 * that starts with '/' becomes the folder. PickInstallFolder uses the owner pointer's value as the
 * X window id, with no cancel.
 */
#include "app/folder_picker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "app/window_shell.h"
#include "util/spawn.h"
#include "util/text_conv.h"

namespace {

constexpr const char* kTitle = "请选择游戏安装路径";


// Runs a chooser program and returns the first line it prints when it exits with 0. A cancel
// ends the program (SIGTERM) and returns empty.
std::string RunChooser(std::vector<std::string> args, const std::atomic<bool>* cancel)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    SpawnRequest request;
    request.args = std::move(args);
    request.stdoutFd = fds[1];
    const pid_t pid = SpawnProgram(request);
    // The parent's write end is closed so that read returns 0 once the program exits and its copy
    // is gone.
    close(fds[1]);
    if (pid <= 0) {
        close(fds[0]);
        return {};
    }
    std::string out;
    bool cancelled = false;
    while (true) {
        if (cancel && cancel->load()) {
            kill(pid, SIGTERM);
            cancelled = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // The 100 ms timeout means the cancel flag is checked at least every 100 ms while the user
        // has the chooser open.
        const int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // The program is also waited for after a cancel, so it does not stay behind as a zombie.
    const int status = WaitForProgram(pid);
    if (cancelled || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    // Only the first line is kept; for example, "/home/u/Games\n" becomes "/home/u/Games".
    const std::size_t end = out.find('\n');
    if (end != std::string::npos)
        out.resize(end);
    return out;
}

}  // namespace

FolderChoice ChooseFolder(unsigned long ownerXid, const std::atomic<bool>* cancel)
{
    FolderChoice choice;
    std::string chosen;
    bool answered = false;
    // The portal wants "x11:" plus the id in hex, so 0x3a00007 gives "x11:3a00007"; zenity and
    // kdialog get it in decimal.
    const std::string parent = ownerXid ? "x11:" + [&] {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%lx", ownerXid);
        return std::string(hex);
    }() : std::string();
    chosen = PortalChooseFolder(parent, kTitle, cancel, &answered);
    if (answered) {
        choice.chooserFound = true;
    } else if (std::string zenity = FindOnPath("zenity"); !zenity.empty()) {
        choice.chooserFound = true;
        std::vector<std::string> args = {zenity, "--file-selection", "--directory", std::string("--title=") + kTitle};
        if (ownerXid)
            args.push_back("--attach=" + std::to_string(ownerXid));
        chosen = RunChooser(args, cancel);
    } else if (std::string kdialog = FindOnPath("kdialog"); !kdialog.empty()) {
        choice.chooserFound = true;
        const char* home = std::getenv("HOME");
        std::vector<std::string> args = {kdialog, "--getexistingdirectory", home && *home ? home : "/", "--title",
                                         kTitle};
        if (ownerXid) {
            args.push_back("--attach");
            args.push_back(std::to_string(ownerXid));
        }
        chosen = RunChooser(args, cancel);
    }
    // Empty output and text that is not an absolute path both leave the folder empty.
    if (!chosen.empty() && chosen[0] == '/')
        choice.folder = NarrowToWide(chosen, kCpThreadAcp);
    return choice;
}

std::u16string PickInstallFolder(void* ownerWindow)
{
    return ChooseFolder(static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(ownerWindow)), nullptr).folder;
}
