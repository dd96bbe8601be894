#pragma once

// Shared pieces of the fault-injection tests: the real quillane-service started with its test
// knobs, folder snapshots, and the check that an install folder holds only whole files.

#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <random>

#include "download_fixture.h"

namespace fault_test {

using namespace engine_test;

// quillane-service on free loopback ports with extra arguments (the fault knobs); the client's
// settings point at it while the object lives. Killed when destroyed or when the test dies.
class FaultService : public LocalService {
public:
    FaultService(const fs::path& root, const std::vector<std::string>& knobs)
        : LocalService(root, {}, knobs)
    {
    }
};

// Every regular file and symbolic link below dir (relative path -> content or link target),
// skipping the subtree named skip.
inline std::map<std::string, std::string> Snapshot(const fs::path& dir, const fs::path& skip = {})
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string relative = fs::relative(it->path(), dir).string();
        if (it->is_symlink())
            files[relative] = "-> " + fs::read_symlink(it->path(), ec).string();
        else if (it->is_regular_file())
            files[relative] = ReadFile(it->path());
        else
            files[relative + "/"] = "";
    }
    return files;
}

// A base folder with the install folder and a sibling holding some files; the sibling and
// everything beside the install folder must stay as they were whatever the job does.
class Site {
public:
    Site()
    {
        fs::create_directories(Install());
        WriteFile(m_base.Path() / "sibling" / "keep.txt", "a file beside the install folder");
        WriteFile(m_base.Path() / "sibling" / "escape.bin", "must not be replaced");
        m_before = Outside();
    }
    fs::path Base() const { return m_base.Path(); }
    fs::path Install() const { return m_base.Path() / "install"; }
    std::map<std::string, std::string> Outside() const { return Snapshot(Base(), Install()); }
    bool OutsideUnchanged() const { return Outside() == m_before; }

private:
    TempDir m_base;
    std::map<std::string, std::string> m_before;
};

// What the install folder holds against what was published: files whole, files missing,
// files present but not whole, and hidden transfer leftovers.
struct InstallCheck {
    std::size_t whole = 0;
    std::size_t missing = 0;
    std::vector<std::string> broken;     // present under their final name but not whole
    std::vector<std::string> leftovers;  // anything that is not a published file
};

inline InstallCheck CheckInstall(const fs::path& install,
                                 const std::vector<std::pair<std::string, std::string>>& published)
{
    InstallCheck check;
    std::map<std::string, std::string> present = Snapshot(install);
    for (const auto& [path, bytes] : published) {
        auto it = present.find(path);
        if (it == present.end()) {
            ++check.missing;
            continue;
        }
        if (it->second == bytes)
            ++check.whole;
        else
            check.broken.push_back(path);
        present.erase(it);
    }
    for (const auto& [path, bytes] : present)
        if (path.empty() || path.back() != '/')
            check.leftovers.push_back(path);
    return check;
}

inline std::string Describe(const InstallCheck& c)
{
    std::string text = "whole " + std::to_string(c.whole) + ", missing " +
                       std::to_string(c.missing) + ", broken:";
    for (const std::string& p : c.broken)
        text += " " + p;
    text += ", leftovers:";
    for (const std::string& p : c.leftovers)
        text += " " + p;
    return text;
}

// A small tmpfs mounted on a folder while the object lives (root only).
class TmpfsMount {
public:
    TmpfsMount(const fs::path& where, const std::string& options) : m_where(where)
    {
        m_mounted = geteuid() == 0 &&
                    mount("quillane-fault", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~TmpfsMount()
    {
        if (m_mounted)
            umount2(m_where.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool Mounted() const { return m_mounted; }
    bool MakeReadOnly()
    {
        return m_mounted &&
               mount(nullptr, m_where.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    fs::path m_where;
    bool m_mounted = false;
};

// A file-size limit (RLIMIT_FSIZE) on this process while the object lives: a write past it
// fails with EFBIG as a full disk fails with ENOSPC. Works where mounting is not allowed.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);  // else the write kills the process
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Set() const { return m_set; }

private:
    rlimit m_saved{};
    sighandler_t m_oldHandler = SIG_DFL;
    bool m_set = false;
};

// The immutable attribute on a folder while the object lives: not even root can add to it.
// For root where mounting is not allowed; needs a file system that keeps the attribute.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const fs::path& where) : m_where(where)
    {
        m_set = ChangeFlag(true);
    }
    ~ImmutableFolder()
    {
        if (m_set)
            ChangeFlag(false);
    }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;
    bool Set() const { return m_set; }

private:
    bool ChangeFlag(bool on)
    {
        const int fd = open(m_where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return done;
    }
    fs::path m_where;
    bool m_set = false;
};

// Seed of the random choices of a test: QUILLANE_FAULT_SEED when set, else the clock. Printed
// with every failure so that a run can be repeated.
inline unsigned FaultSeed()
{
    if (const char* text = std::getenv("QUILLANE_FAULT_SEED"))
        return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    return static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff);
}

}  // namespace fault_test
