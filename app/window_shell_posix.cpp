/*
 * Implements the shell helpers for POSIX desktops. It finds the desktop folder from an environment
 * override, then the XDG user-dirs file, then HOME. CreateDesktopShortcut builds an Exec line with
 * QuoteExecArg, escapes every value with EscapeValue, and installs the launcher by writing a
 * temporary file and renaming it into place. StartDetached resolves the program, sends .exe files
 * through wine found on PATH, and hands the argument list to SpawnProgram. StartGameLauncher and
 * StartAccelerator call StartDetached only after checking that their folder or file exists.
 */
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
    // Anything stat succeeds on that is not a directory counts as a file, and symlinks are
    // followed.
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool EndsWithExe(const std::string& name)
{
    // Shorter names cannot hold the four-character suffix. The comparison ignores case, so "A.EXE"
    // matches.
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".exe";
}

// Desktop Entry quoting: the argument in double quotes with ", `, $ and \ escaped; "%" doubled.
std::string QuoteExecArg(const std::string& arg)
{
    std::string quoted = "\"";
    for (char c : arg) {
        // For example, a$b%c becomes "a\$b%%c", including the surrounding quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

// Desktop Entry string values are unescaped before anything else reads them (Exec's quoting
// included): a backslash is written doubled, and line breaks and tabs as escapes, since a raw
// line break would start a new key. A leading blank is written as "\s".
std::string EscapeValue(const std::string& value)
{
    std::string out;
    // For example, " a\b" becomes "\sa\\b"; only a blank in the first position becomes \s, and
    // inner blanks stay as they are.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == ' ' && i == 0)
            out += "\\s";
        else
            out += c;
    }
    return out;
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
    // A missing file yields no lines, so the function falls through to an empty result.
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DESKTOP_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(key.size());
        // Strips one pair of surrounding double quotes, the form the file uses for its values.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            if (home.empty())
                return {};
            // substr(5) drops the five characters of $HOME, so "$HOME/Desk" becomes home +
            // "/Desk".
            value = home + value.substr(5);
        }
        // Only the first XDG_DESKTOP_DIR line counts, and a relative value is rejected rather than
        // tried.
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
    // An unset HOME leaves dir empty here, which callers treat as having no desktop folder.
    if (dir.empty() && !Env("HOME").empty())
        dir = Env("HOME") + "/Desktop";
    return dir;
}

bool CreateDesktopShortcut(const std::u16string& targetPath, const std::u16string& name,
                           const std::u16string& description, const std::u16string& arguments,
                           const std::u16string& iconLocation)
{
    const std::string desktop = DesktopFolder();
    const std::string fileName = Narrow(name);
    // A slash in the name would place the file outside the desktop folder, so such names are
    // refused.
    if (desktop.empty() || fileName.empty() || fileName.find('/') != std::string::npos)
        return false;
    const std::string path = desktop + "/" + fileName + ".desktop";
    // An older launcher of this name goes first, whether or not the new one can be written.
    unlink(path.c_str());

    const std::string target = Narrow(targetPath);
    const std::size_t slash = target.rfind('/');
    // For example, /opt/g/run.sh gives /opt/g, /run gives an empty working folder, and a target
    // with no slash is used as its own working folder.
    const std::string workDir = slash == std::string::npos ? target : target.substr(0, slash);
    // The whole target is quoted as one argument before wine is put in front, so a path containing
    // spaces stays a single argument.
    std::string exec = QuoteExecArg(target);
    if (EndsWithExe(target))
        exec = "wine " + exec;
    if (!arguments.empty())
        exec += " " + QuoteExecArg(Narrow(arguments));

    std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    entry += "Name=" + EscapeValue(fileName) + "\n";
    if (!description.empty())
        entry += "Comment=" + EscapeValue(Narrow(description)) + "\n";
    entry += "Exec=" + EscapeValue(exec) + "\n";
    entry += "Path=" + EscapeValue(workDir) + "\n";
    if (!iconLocation.empty())
        entry += "Icon=" + EscapeValue(Narrow(iconLocation)) + "\n";
    entry += "Terminal=false\n";

    // Writing to a sibling temporary file and renaming it means the launcher appears either whole
    // or not at all.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << entry;
        out.flush();
        // The explicit flush makes a buffered write error show up in this check, and the partial
        // temporary file is then removed.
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
    // A bare name is joined to folder, while anything containing a slash is used as given.
    const std::string path = program.find('/') == std::string::npos ? folder + "/" + program : program;
    std::vector<std::string> args;
    if (EndsWithExe(program)) {
        const std::string wine = FindOnPath("wine");
        // For .exe files only the file's existence is checked, since wine runs them; other
        // programs must also be executable by this user.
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
    // A pid of zero or below counts as a failed spawn.
    if (pid <= 0)
        return false;
    // The pid goes to ReapInBackground, so StartDetached returns without waiting for the child.
    ReapInBackground(pid);
    return true;
}

void StartGameLauncher(const std::u16string& installFolder)
{
    // The suffix is appended before narrowing, so the folder check and the spawn use the same
    // narrow path.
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
