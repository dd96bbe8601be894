#include "app/window_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/spawn.h"
#include "util/text_conv.h"

namespace {

constexpr unsigned kThreadAcp = 3;

std::string Narrow(const std::u16string& text) { return WideToNarrow(text, kThreadAcp); }

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool IsDirectory(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool EndsWithExe(const std::string& name)
{
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".exe";
}

// Full path of an executable found on PATH, or empty.
std::string FindOnPath(const std::string& name)
{
    std::stringstream dirs(Env("PATH"));
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty())
            continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0 && IsFile(candidate))
            return candidate;
    }
    return {};
}

// Runs a picker program and returns the first line it prints when it exits with 0.
std::string RunPicker(std::vector<std::string> args)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    SpawnRequest request;
    request.args = std::move(args);
    request.stdoutFd = fds[1];
    const pid_t pid = SpawnProgram(request);
    close(fds[1]);
    std::string out;
    if (pid > 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (pid <= 0)
        return {};
    const int status = WaitForProgram(pid);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    const std::size_t end = out.find('\n');
    if (end != std::string::npos)
        out.resize(end);
    return out;
}

// Desktop Entry quoting: the argument in double quotes with ", `, $ and \ escaped; "%" doubled.
std::string QuoteExecArg(const std::string& arg)
{
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

// Desktop Entry values are one line; a line break would start a new key.
std::string OneLine(std::string value)
{
    for (char& c : value)
        if (c == '\n' || c == '\r')
            c = ' ';
    return value;
}

std::string XdgDesktopFromUserDirs()
{
    std::string config = Env("XDG_CONFIG_HOME");
    const std::string home = Env("HOME");
    if (config.empty()) {
        if (home.empty())
            return {};
        config = home + "/.config";
    }
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DESKTOP_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            if (home.empty())
                return {};
            value = home + value.substr(5);
        }
        return value.empty() || value[0] != '/' ? std::string() : value;
    }
    return {};
}

}  // namespace

std::string DesktopFolder()
{
    std::string dir = Env("QUILLANE_DESKTOP_DIR");
    if (dir.empty())
        dir = XdgDesktopFromUserDirs();
    if (dir.empty() && !Env("HOME").empty())
        dir = Env("HOME") + "/Desktop";
    return dir;
}

std::u16string PickInstallFolder(void* /*ownerWindow*/)
{
    const std::string title = "请选择游戏安装路径";
    std::string chosen;
    if (std::string zenity = FindOnPath("zenity"); !zenity.empty())
        chosen = RunPicker({zenity, "--file-selection", "--directory", "--title=" + title});
    else if (std::string kdialog = FindOnPath("kdialog"); !kdialog.empty())
        chosen = RunPicker({kdialog, "--getexistingdirectory", Env("HOME").empty() ? "/" : Env("HOME"),
                            "--title", title});
    if (chosen.empty() || chosen[0] != '/')
        return {};
    return NarrowToWide(chosen, kThreadAcp);
}

bool CreateDesktopShortcut(const std::u16string& targetPath, const std::u16string& name,
                           const std::u16string& description, const std::u16string& arguments,
                           const std::u16string& iconLocation)
{
    const std::string desktop = DesktopFolder();
    const std::string fileName = Narrow(name);
    if (desktop.empty() || fileName.empty() || fileName.find('/') != std::string::npos)
        return false;
    const std::string path = desktop + "/" + fileName + ".desktop";
    // An older launcher of this name goes first, whether or not the new one can be written.
    unlink(path.c_str());

    const std::string target = Narrow(targetPath);
    const std::size_t slash = target.rfind('/');
    const std::string workDir = slash == std::string::npos ? target : target.substr(0, slash);
    std::string exec = QuoteExecArg(target);
    if (EndsWithExe(target))
        exec = "wine " + exec;
    if (!arguments.empty())
        exec += " " + QuoteExecArg(Narrow(arguments));

    std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    entry += "Name=" + OneLine(fileName) + "\n";
    if (!description.empty())
        entry += "Comment=" + OneLine(Narrow(description)) + "\n";
    entry += "Exec=" + OneLine(exec) + "\n";
    entry += "Path=" + OneLine(workDir) + "\n";
    if (!iconLocation.empty())
        entry += "Icon=" + OneLine(Narrow(iconLocation)) + "\n";
    entry += "Terminal=false\n";

    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << entry;
        out.flush();
        if (!out) {
            out.close();
            unlink(temp.c_str());
            return false;
        }
    }
    chmod(temp.c_str(), 0755);  // desktops only run launchers marked executable
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool StartDetached(const std::string& folder, const std::string& program)
{
    const std::string path = program.find('/') == std::string::npos ? folder + "/" + program : program;
    std::vector<std::string> args;
    if (EndsWithExe(program)) {
        const std::string wine = FindOnPath("wine");
        if (wine.empty() || !IsFile(path))
            return false;
        args = {wine, path};
    } else {
        if (access(path.c_str(), X_OK) != 0 || !IsFile(path))
            return false;
        args = {path};
    }
    // Started hidden, as the launcher command is, and in a session of its own.
    SpawnRequest request;
    request.args = std::move(args);
    request.workingFolder = folder;
    request.hidden = true;
    request.newSession = true;
    const pid_t pid = SpawnProgram(request);
    if (pid <= 0)
        return false;
    ReapInBackground(pid);
    return true;
}

void StartGameLauncher(const std::u16string& installFolder)
{
    const std::string folder = Narrow(installFolder + u"/Riot Client");
    if (IsDirectory(folder))
        StartDetached(folder, "RiotClientServices.exe");
}

void StartAccelerator(const std::u16string& installFolder)
{
    const std::string folder = Narrow(installFolder + u"/talvik");
    if (IsFile(folder + "/talvik.exe"))
        StartDetached(folder, "talvik.exe");
}
