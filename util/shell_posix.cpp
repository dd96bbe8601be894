/*
 * Implements the operating-system helpers with POSIX calls. Command lines are split into arguments
 * before SpawnProgram starts them. Files are replaced by writing a uniquely named temporary file,
 * calling fsync, and renaming it. RunProcess and ReplaceFileContents turn any exception into
 * false.
 */
#include "util/shell.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "util/file_descriptor.h"
#include "util/spawn.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> args;
    const size_t n = commandLine.size();
    size_t i = 0;
    // A line of only blanks yields an empty list with no program name.
    while (i < n && IsBlank(commandLine[i]))
        ++i;
    if (i == n)
        return args;

    // The program name: quotes only group, backslashes are literal.
    std::string program;
    bool quoted = false;
    // Example: the quoted program name "C:\p q\x.exe" comes out as C:\p q\x.exe. An unmatched
    // quote groups everything to the end of the line.
    for (; i < n; ++i) {
        const char c = commandLine[i];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && IsBlank(c))
            break;
        else
            program += c;
    }
    args.push_back(std::move(program));

    while (true) {
        while (i < n && IsBlank(commandLine[i]))
            ++i;
        if (i >= n)
            break;
        std::string arg;
        quoted = false;
        while (i < n) {
            size_t backslashes = 0;
            // Backslashes are counted first because their meaning depends on a following quote. In
            // a\\\"b there are three, an odd count, giving one backslash and a literal quote:
            // a\"b. Without a following quote, all of them are kept as they are.
            while (i < n && commandLine[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < n && commandLine[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                    ++i;
                } else if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            arg.append(backslashes, '\\');
            if (i >= n || (!quoted && IsBlank(commandLine[i])))
                break;
            arg += commandLine[i++];
        }
        args.push_back(std::move(arg));
    }
    return args;
}

bool RunProcess(const std::string& commandLine, std::uint32_t /*creationFlags*/,
                const std::string& workingFolder, bool wait, std::uint16_t showCommand)
{
    try {
        SpawnRequest request;
        request.args = SplitCommandLine(commandLine);
        request.workingFolder = workingFolder;
        // Hidden (show command 0): no console, so nothing reaches the caller's terminal.
        request.hidden = showCommand == 0;
        // A result of 0 or less means no process was created. With wait the call blocks until the
        // program ends; otherwise the process is handed to ReapInBackground.
        const pid_t pid = SpawnProgram(request);
        if (pid <= 0)
            return false;
        if (wait)
            WaitForProgram(pid);
        else
            ReapInBackground(pid);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> GetEnvironmentText(const char* name)
{
    constexpr size_t kBufferSize = 260;
    const char* value = std::getenv(name);
    // The 260-byte limit includes the terminating null, so at most 259 bytes of text are returned.
    if (value == nullptr || *value == '\0' || std::strlen(value) >= kBufferSize)
        return std::nullopt;
    return std::string(value);
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

int CreateFolderTree(const std::string& path)
{
    if (path.empty())
        return ENOENT;
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        return error.value() ? error.value() : EIO;
    // The stat confirms that the path is a folder; an existing file of that name gives ENOTDIR.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool IsReadOnly(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

void ClearReadOnly(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return;
    // Only the low twelve mode bits are passed back, with the owner write bit added.
    chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool ReplaceFileContents(const std::string& path, const std::string& bytes, unsigned mode)
{
    static std::atomic<unsigned> counter{0};
    try {
        // The process id and a per-process counter, opened with O_EXCL, keep concurrent writers in
        // other processes and threads from sharing a temporary file.
        const std::string temp = path + ".tmp-" + std::to_string(getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1));
        FileDescriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!fd.Valid())
            return false;
        bool written = true;
        for (size_t done = 0; written && done < bytes.size();) {
            const ssize_t put = write(fd.Get(), bytes.data() + done, bytes.size() - done);
            if (put > 0)
                done += static_cast<size_t>(put);
            else if (put < 0 && errno == EINTR)
                continue;
            else
                written = false;
        }
        // fsync and a checked close come before the rename, so the name only ever points at fully
        // written content. On any failure the temporary file is removed and path is left
        // untouched.
        written = written && fsync(fd.Get()) == 0;
        if (!fd.Close() || !written || rename(temp.c_str(), path.c_str()) != 0) {
            unlink(temp.c_str());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}
