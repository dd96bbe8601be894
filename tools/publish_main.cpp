// quillane-publish: turns a folder of files into a package of the download service
// (version file, manifest and the files themselves under ROOT).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/tool_support.h"
#include "util/file_descriptor.h"
#include "util/package_path.h"

namespace fs = std::filesystem;

namespace {

// Printed to stdout for --help, and to stderr after a bad or missing argument.
constexpr const char* kUsage =
    "usage: quillane-publish --root ROOT --package ID --version V [--follow-links] SRC_DIR\n"
    "\n"
    "Publishes every file under SRC_DIR as version V of package ID:\n"
    "  ROOT/ID/V/...        the files, folders and names kept (blanks allowed)\n"
    "  ROOT/ID/V.json       the manifest {\"files\":[{\"path\",\"file_size\",\"crc\"},...]}\n"
    "  ROOT/version/ID.txt  the current version V\n"
    "Re-publishing a version replaces it as a whole: the new files are copied into a\n"
    "temporary folder beside it and swapped into place, then the manifest and the\n"
    "version file are replaced.\n"
    "Only regular files and folders are published; a symbolic link or any other kind of\n"
    "entry stops publishing. With --follow-links a link to a regular file is published as\n"
    "that file when it resolves inside SRC_DIR.\n";

// Set by SIGINT, SIGTERM or SIGHUP: copying stops and the temporary folder is removed.
volatile std::sig_atomic_t g_stop = 0;

// Only sets the flag. CopyAll tests it before each file and CopyFile before each 256 KiB block, so
// a stop takes effect at the next block boundary.
void OnStopSignal(int) { g_stop = 1; }

// One published file. ListFiles fills path and source. size and crc stay zero until CopyFile fills
// them from the bytes it actually copied, and BuildManifest and the final total read them
// afterwards.
struct FileEntry {
    std::string path;    // relative, "/" separated
    std::string source;  // relative path of the bytes under SRC_DIR: path, or a link's target
    uint64_t size = 0;
    uint32_t crc = 0;
};

// Allowing at most 10 digits keeps stoll within range before the INT32_MAX test; "2147483648" has
// 10 digits but fails that test. Leading zeros pass, so "007" is accepted as written.
bool IsPackageId(const std::string& text)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), digit))
        return false;
    return std::stoll(text) <= INT32_MAX;
}

// The version is put verbatim into addresses, so it may only hold characters that need no
// escaping there. A leading dot is kept for the temporary folders of publishing.
bool IsVersionText(const std::string& text)
{
    // Refusing a leading dot means a version can never be "." or "..", nor match the
    // ".V.tmp-XXXXXX" folders or their ".old" siblings that publishing creates beside it.
    if (text.empty() || text[0] == '.')
        return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
    });
}

// Names the kind of a non-regular entry for error messages; the final string covers any mode not
// tested here.
const char* KindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a folder";
    return "not a regular file";
}

// Opens SRC_DIR/relative for reading one component at a time, never following a link and
// never waiting on a FIFO or device, and only when it is a regular file once open: the tree
// may change between listing and copying.
std::string OpenBeneath(int srcDir, const std::string& relative, const fs::path& shown, FileDescriptor& out)
{
    // Works on a duplicate because assigning each opened component to dir closes the previous
    // descriptor, and that must never close the caller's srcDir.
    FileDescriptor dir(::dup(srcDir));
    size_t start = 0;
    while (true) {
        // Walks relative one component at a time: for "a/b.txt" it opens "a" with O_DIRECTORY,
        // then "b.txt" without it.
        size_t slash = relative.find('/', start);
        std::string name = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // O_NOFOLLOW makes a link component fail instead of being followed, and O_NONBLOCK keeps
        // opening a FIFO from waiting for a writer.
        int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (slash == std::string::npos ? 0 : O_DIRECTORY);
        FileDescriptor next(::openat(dir.Get(), name.c_str(), flags));
        if (!next.Valid()) {
            // These are the errors that a link meets under O_NOFOLLOW or O_DIRECTORY, hence the
            // link message.
            if (errno == ELOOP || errno == ENOTDIR)
                return "cannot publish " + shown.string() + ": it is or passes through a symbolic link";
            return "cannot open " + shown.string() + ": " + std::strerror(errno);
        }
        if (slash == std::string::npos) {
            struct stat st{};
            if (::fstat(next.Get(), &st) != 0)
                return "cannot open " + shown.string() + ": " + std::strerror(errno);
            if (!S_ISREG(st.st_mode))
                return "cannot publish " + shown.string() + ": " + KindOf(st.st_mode) + ", not a regular file";
            // Reads below block as usual.
            ::fcntl(next.Get(), F_SETFL, ::fcntl(next.Get(), F_GETFL) & ~O_NONBLOCK);
            // out is set only here. On every error out keeps what it held and the returned text is
            // non-empty.
            out = std::move(next);
            return {};
        }
        dir = std::move(next);
        start = slash + 1;
    }
}

// Copies the entry's source beneath srcDir to dst (which must not exist) and fills size and
// CRC from the bytes copied.
std::string CopyFile(int srcDir, const fs::path& srcRoot, const fs::path& dst, FileEntry& entry)
{
    // src is used only in messages; the bytes come from entry.source opened beneath srcDir.
    const fs::path src = srcRoot / entry.path;
    FileDescriptor in;
    if (std::string error = OpenBeneath(srcDir, entry.source, src, in); !error.empty())
        return error;
    // O_EXCL makes the create fail rather than write into an existing file. dst lies in the fresh
    // temporary folder, where each path is created once.
    FileDescriptor out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out.Valid())
        return "cannot create " + dst.string() + ": " + std::strerror(errno);
    std::vector<char> buffer(256 * 1024);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t size = 0;
    while (true) {
        if (g_stop)
            return "stopped by a signal";
        ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return "cannot read " + src.string() + ": " + std::strerror(errno);
        if (n == 0)
            break;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
        size += static_cast<uint64_t>(n);
        // write may take fewer bytes than asked, so the loop resumes at done until the whole block
        // is out. It retries on EINTR and treats a zero return as an error.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.Get(), buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return "cannot write " + dst.string() + ": " + std::strerror(errno);
            done += w;
        }
    }
    // Close is checked because a write error can also surface only when the descriptor is closed.
    if (!out.Close())
        return "cannot write " + dst.string() + ": " + std::strerror(errno);
    // Size and CRC describe the bytes written, so the manifest matches the published copy even if
    // the source changed after listing.
    entry.size = size;
    entry.crc = static_cast<uint32_t>(crc);
    return {};
}

// Lists SRC_DIR without following any link. A link is refused, or with followLinks taken as
// the regular file it resolves to inside SRC_DIR (checked again when it is opened).
std::string ListFiles(const fs::path& src, bool followLinks, std::vector<FileEntry>& files)
{
    std::error_code ec;
    // The canonical source is the base that followed links are compared against.
    const fs::path realSrc = fs::canonical(src, ec);
    if (ec)
        return "cannot read " + src.string() + ": " + ec.message();
    // directory_options::none does not descend through a link to a folder, so such a link is met
    // as an entry and lstat reports it as a link.
    fs::recursive_directory_iterator it(src, fs::directory_options::none, ec);
    if (ec)
        return "cannot read " + src.string() + ": " + ec.message();
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return "cannot read " + src.string() + ": " + ec.message();
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0)
            return "cannot read " + it->path().string() + ": " + std::strerror(errno);
        FileEntry entry;
        entry.path = it->path().lexically_relative(src).generic_string();
        entry.source = entry.path;
        // Folders are not listed themselves. The iterator descends into them, and their files are
        // listed with their full relative paths.
        if (S_ISDIR(st.st_mode))
            continue;
        if (S_ISLNK(st.st_mode)) {
            if (!followLinks)
                return "cannot publish " + it->path().string() +
                       ": it is a symbolic link (--follow-links publishes links that stay inside " + src.string() +
                       ")";
            fs::path target = fs::canonical(it->path(), ec);
            // The target is inside SRC_DIR when all of realSrc's components are a prefix of it and
            // something follows. With realSrc /data/pkg, /data/pkg/bin/x gives source "bin/x",
            // while /data/other or /data/pkg itself is refused.
            auto [srcEnd, targetIt] = std::mismatch(realSrc.begin(), realSrc.end(), target.begin(), target.end());
            if (ec || srcEnd != realSrc.end() || targetIt == target.end())
                return "cannot publish " + it->path().string() + ": the symbolic link leads out of " + src.string();
            entry.source = target.lexically_relative(realSrc).generic_string();
        } else if (!S_ISREG(st.st_mode)) {
            return "cannot publish " + it->path().string() + ": " + KindOf(st.st_mode) + ", not a regular file";
        }
        // The check is made on the published path rather than a link's target, since the path is
        // what the manifest names.
        if (std::string problem = PackagePathProblem(entry.path); !problem.empty())
            return "cannot publish " + it->path().string() + ": " + problem;
        files.push_back(std::move(entry));
    }
    // Sorting by path makes the manifest order independent of the order in which the directory was
    // read.
    std::sort(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
    return {};
}

std::string CopyAll(const fs::path& src, const fs::path& dst, std::vector<FileEntry>& files)
{
    // SRC_DIR is opened once, and OpenBeneath opens each file beneath this descriptor.
    FileDescriptor srcDir(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!srcDir.Valid())
        return "cannot open " + src.string() + ": " + std::strerror(errno);
    for (FileEntry& entry : files) {
        if (g_stop)
            return "stopped by a signal";
        fs::path target = dst / entry.path;
        std::error_code ec;
        // Creates the entry's parent folders in the destination as needed; an already existing
        // folder is not an error.
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return "cannot create " + target.parent_path().string() + ": " + ec.message();
        // The first failure ends copying, and main then removes the whole temporary folder.
        if (std::string error = CopyFile(srcDir.Get(), src, target, entry); !error.empty())
            return error;
    }
    return {};
}

// Puts the finished folder `fresh` at `target`. An existing target is swapped out in one
// step where the file system allows it, so the service never sees a missing version.
std::string SwapIntoPlace(const fs::path& fresh, const fs::path& target)
{
    struct stat st{};
    // When target cannot be lstat'ed it is taken as absent, and fresh is simply renamed onto it.
    if (::lstat(target.c_str(), &st) != 0) {
        if (::rename(fresh.c_str(), target.c_str()) != 0)
            return "cannot move " + fresh.string() + " to " + target.string() + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISDIR(st.st_mode))
        return target.string() + " exists and is not a folder";
    std::error_code ec;
    // RENAME_EXCHANGE swaps both names in one step, so target always names a complete version.
    // Afterwards fresh holds the old version and is removed, and a removal error is not reported.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(fresh, ec);  // now holds the old version
        return {};
    }
    // EINVAL and ENOSYS mean the exchange cannot be done here, which leads to the fallback; any
    // other error is reported.
    if (errno != EINVAL && errno != ENOSYS)
        return "cannot replace " + target.string() + ": " + std::strerror(errno);
    // The fallback takes two renames: target moves aside to fresh plus ".old", then fresh takes
    // its place. Between the two renames, target briefly does not exist.
    fs::path old = fresh;
    old += ".old";
    if (::rename(target.c_str(), old.c_str()) != 0)
        return "cannot replace " + target.string() + ": " + std::strerror(errno);
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        // The message is built before renaming back so that errno still belongs to the failed
        // rename; the old version is then moved back to target.
        std::string error = "cannot replace " + target.string() + ": " + std::strerror(errno);
        ::rename(old.c_str(), target.c_str());
        return error;
    }
    fs::remove_all(old, ec);
    return {};
}

bool BuildManifest(const std::vector<FileEntry>& files, std::string& json)
{
    rapidjson::StringBuffer buffer;
    // kWriteValidateEncodingFlag makes String return false on bytes that are not valid UTF-8,
    // which is how a bad file name surfaces.
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteValidateEncodingFlag>
        writer(buffer);
    writer.StartObject();
    writer.Key("files");
    writer.StartArray();
    for (const FileEntry& entry : files) {
        writer.StartObject();
        writer.Key("path");
        // Only the path comes from outside the program; the keys are literals.
        if (!writer.String(entry.path.c_str(), static_cast<rapidjson::SizeType>(entry.path.size())))
            return false;
        writer.Key("file_size");
        writer.Uint64(entry.size);
        writer.Key("crc");
        writer.String(tools::Crc32Hex(entry.crc).c_str());
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    json.assign(buffer.GetString(), buffer.GetSize());
    // The manifest ends with a newline; the version file written later does not.
    json += '\n';
    return true;
}

// Returns 1 so that a failure can be reported and returned in one statement.
int Fail(const std::string& message)
{
    std::fprintf(stderr, "quillane-publish: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (tools::AnswerVersion(argc, argv, "quillane-publish"))
        return 0;
    std::string root, package, version, src;
    bool followLinks = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next word as the option's value; returns false when the option is the last
        // word.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        bool ok = true;
        if (arg == "--root")
            ok = value(root);
        else if (arg == "--package")
            ok = value(package);
        else if (arg == "--version")
            ok = value(version);
        else if (arg == "--follow-links")
            followLinks = true;
        else if (!arg.empty() && arg[0] != '-' && src.empty())
            src = arg;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "quillane-publish: bad argument %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    // Usage errors exit with 2; later failures go through Fail and exit with 1.
    if (root.empty() || package.empty() || version.empty() || src.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!IsPackageId(package))
        return Fail("package id must be a decimal number up to 2147483647: " + package);
    if (!IsVersionText(version))
        return Fail("version may hold only letters, digits and . _ - + (not first): " + version);
    std::error_code ec;
    if (!fs::is_directory(src, ec))
        return Fail("not a folder: " + src);

    std::vector<FileEntry> files;
    if (std::string error = ListFiles(src, followLinks, files); !error.empty())
        return Fail(error);
    // An empty tree is refused rather than published as a version with an empty manifest.
    if (files.empty())
        return Fail("no files under " + src);

    const fs::path package_dir = fs::path(root) / package;
    const fs::path version_dir = fs::path(root) / "version";
    // The second create runs only when the first succeeded, so ec holds whichever one failed.
    fs::create_directories(package_dir, ec);
    if (!ec)
        fs::create_directories(version_dir, ec);
    if (ec)
        return Fail("cannot create folders under " + root + ": " + ec.message());

    // Handlers go in before the temporary folder exists, so from its creation on a stop signal
    // leads to its removal instead of leaving it behind.
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);

    // The temporary folder sits inside package_dir so the later rename stays on one file system.
    // mkdtemp replaces XXXXXX in place, which is why temp's own buffer is passed.
    std::string temp = (package_dir / ("." + version + ".tmp-XXXXXX")).string();
    if (!::mkdtemp(temp.data()))
        return Fail("cannot create a folder in " + package_dir.string() + ": " + std::strerror(errno));
    ::chmod(temp.c_str(), 0755);  // mkdtemp makes it private

    std::string manifest;
    std::string error = CopyAll(src, temp, files);
    // Each step runs only when all steps before it succeeded, so error holds the first failure.
    if (error.empty() && !BuildManifest(files, manifest))
        error = "a file name is not valid UTF-8";
    if (error.empty())
        error = SwapIntoPlace(temp, package_dir / version);
    if (!error.empty()) {
        // After a failed step the temporary folder still holds the new files and is removed;
        // removal errors are ignored.
        fs::remove_all(temp, ec);
        return Fail(error);
    }
    // Files first, then the manifest, then the version: a reader that sees the new version
    // finds everything it names.
    if (error = tools::WriteFileAtomic((package_dir / (version + ".json")).string(), manifest); !error.empty())
        return Fail(error);
    // The version file holds V without a trailing newline.
    if (error = tools::WriteFileAtomic((version_dir / (package + ".txt")).string(), version); !error.empty())
        return Fail(error);

    // The total comes from the sizes CopyFile counted, which are the bytes actually published.
    uint64_t total = 0;
    for (const FileEntry& entry : files)
        total += entry.size;
    std::printf("published package %s version %s: %zu files, %llu bytes\n", package.c_str(), version.c_str(),
                files.size(), static_cast<unsigned long long>(total));
    return 0;
}
