/*
 * Provides a process-wide diagnostic log. Setup or Initialise derives a tag, a log path and a
 * switch path from the executable's path, and RecheckSwitch sets the mode from switch files: 1
 * sends DebugLine output to DebuggerOutput, 2 sends FileLine output to the opened file. FileLine
 * either queues a LogRecord for the shared writer thread, which is possible only between
 * StartWriter and StopWriter, or formats and writes the line itself. The writer is a heap
 * singleton holding a mutex-guarded singly linked queue. Its thread is created at the first queued
 * record, and StopWriter and Close write whatever is still queued.
 */
#include "util/debug_log.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <locale.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "util/debugger_output.h"

// Has static storage, so every field starts zeroed and the log stays off until Setup or Initialise
// runs.
DebugLog g_debugLog;

namespace {

const char* const kLevelA[3] = {"INFO ", "WARN ", "ERROR"};
const wchar_t* const kLevelW[3] = {L"INFO ", L"WARN ", L"ERROR"};

// The formatted message is capped at kMessageSize characters in DebugLine. The line buffer allows
// 64 more for the bracketed prefix, and a longer line is cut as DebugLine handles it.
constexpr std::size_t kMessageSize = 1024;
constexpr std::size_t kLineSize = 1088;

// Any level outside 0..2 is labelled as an error; for example, level 5 or -1 prints "ERROR".
const char* LevelA(int level) { return kLevelA[level >= 0 && level <= 2 ? level : 2]; }
const wchar_t* LevelW(int level) { return kLevelW[level >= 0 && level <= 2 ? level : 2]; }

unsigned long ThreadId() { return static_cast<unsigned long>(gettid()); }

struct LocalTime {
    int year, month, day, hour, minute, second, milliseconds;
};

// Milliseconds come from the microsecond part by integer division; for example, 123456 µs becomes
// 123.
LocalTime Now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    localtime_r(&tv.tv_sec, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
            tm.tm_min,         tm.tm_sec,     static_cast<int>(tv.tv_usec / 1000)};
}

bool Exists(const std::string& path)
{
    // An empty path counts as absent without calling stat.
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

void CopyBounded(char* dst, const char* src)
{
    // strncpy leaves no terminator when src fills the room, so the last byte is set explicitly; at
    // most kPathSize - 1 bytes are kept.
    std::strncpy(dst, src, DebugLog::kPathSize - 1);
    dst[DebugLog::kPathSize - 1] = '\0';
}

void AppendBounded(char* dst, const char* src)
{
    // Appends only what fits. With 255 bytes used, only 4 bytes of ".switch" are added, giving
    // ".swi", and strncat still writes the terminator in the last byte.
    std::size_t used = std::strlen(dst);
    if (used < DebugLog::kPathSize - 1)
        std::strncat(dst, src, DebugLog::kPathSize - 1 - used);
}

// Paths are UTF-8 here whatever the locale, so the wide copies are decoded directly.
void WidenBounded(wchar_t* dst, const char* src)
{
    std::size_t out = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    while (*s && out < DebugLog::kPathSize - 1) {
        unsigned c = *s++;
        // The lead byte gives the count of continuation bytes, and the mask keeps its payload
        // bits. For example, C3 A9 gives 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9 ('é').
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra)
            c &= 0x3F >> extra;
        for (; extra > 0 && (*s & 0xC0) == 0x80; --extra)
            c = (c << 6) | (*s++ & 0x3F);
        // A sequence cut short by a byte that is not a continuation, including the terminating
        // NUL, becomes '?'. That byte is not consumed and is decoded on the next pass.
        dst[out++] = extra ? L'?' : static_cast<wchar_t>(c);
    }
    dst[out] = L'\0';
}

// Wide text in the current locale's multibyte code set; unconvertible characters become '?'.
std::string Narrow(const wchar_t* text)
{
    std::string out;
    std::mbstate_t state{};
    char buf[MB_LEN_MAX];
    for (; *text; ++text) {
        std::size_t n = std::wcrtomb(buf, *text, &state);
        if (n == static_cast<std::size_t>(-1)) {
            out += '?';
            // After a conversion error the shift state is unspecified, so it is reset before the
            // next character.
            state = std::mbstate_t{};
        } else {
            out.append(buf, n);
        }
    }
    return out;
}

std::string ProgramPath()
{
    if (const char* p = std::getenv("QUILLANE_DEBUG_PROGRAM"); p && *p)
        return p;
    char buf[4096];
    // readlink does not terminate the buffer, so the returned length builds the string; failure
    // yields an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string SwitchRoot()
{
    const char* p = std::getenv("QUILLANE_DEBUG_SWITCH_ROOT");
    std::string root = p && *p ? p : "/";
    // Makes sure a file name can be appended directly; for example, "/tmp/x" becomes "/tmp/x/".
    if (root.back() != '/')
        root += '/';
    return root;
}

// Each line carries the local time with milliseconds, the thread id padded to five digits and the
// level label. It is flushed at once so that a crash loses no written line.
void WriteLine(std::FILE* file, const LocalTime& t, unsigned long tid, int level,
               const char* text)
{
    std::fprintf(file, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", t.year, t.month, t.day, t.hour,
                 t.minute, t.second, t.milliseconds);
    std::fprintf(file, "%05lu ", tid);
    std::fprintf(file, "%s ", LevelA(level));
    std::fputs(text, file);
    std::fputs("\n", file);
    std::fflush(file);
}

// One pending file line. Exactly one of the texts is set.
struct LogRecord {
    // Records form the writer's queue through next and are owned by it until WriteAndFree deletes
    // them.
    LogRecord* next = nullptr;
    std::FILE* file = nullptr;
    LocalTime time{};
    unsigned long threadId = 0;
    int level = 0;
    std::string narrow;
    std::wstring wide;
    bool isWide = false;
};

void WriteRecord(const LogRecord& r)
{
    if (r.isWide)
        WriteLine(r.file, r.time, r.threadId, r.level, Narrow(r.wide.c_str()).c_str());
    else
        WriteLine(r.file, r.time, r.threadId, r.level, r.narrow.c_str());
}

void WriteAndFree(LogRecord* list)
{
    while (list) {
        // The next pointer is read before the record is deleted.
        LogRecord* next = list->next;
        WriteRecord(*list);
        delete list;
        list = next;
    }
}

// Writer state shared by every DebugLog. The thread lives on the heap so that a process that
// never stops its writer does not run a joinable std::thread's destructor at exit.
struct Writer {
    std::mutex lock;
    std::condition_variable wake;
    // WriterMain clears this flag after each wake. Several notifications therefore coalesce, and
    // one wake drains the whole queue.
    bool signalled = false;              // guarded by lock; auto-reset
    LogRecord* head = nullptr;           // guarded by lock
    LogRecord* tail = nullptr;           // guarded by lock
    std::thread* thread = nullptr;       // guarded by lock; created at the first queued record
    std::atomic<bool> exists{false};     // StartWriter ran and StopWriter has not
    std::atomic<bool> running{false};    // cleared to ask the thread to stop
    std::atomic<unsigned> queued{0};     // records queued since StartWriter
};

Writer& TheWriter()
{
    // Allocated once and never deleted, so the Writer is never destroyed at process exit.
    static Writer* writer = new Writer;
    return *writer;
}

LogRecord* DetachAll(Writer& w)
{
    // Takes the whole list under the lock. The writing happens afterwards, outside the lock, so
    // callers queuing records do not wait on file output.
    std::lock_guard<std::mutex> guard(w.lock);
    LogRecord* list = w.head;
    w.head = w.tail = nullptr;
    return list;
}

void WriterMain()
{
    Writer& w = TheWriter();
    // The user's locale for converting wide lines, for this thread only.
    locale_t user = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (user)
        uselocale(user);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(w.lock);
            w.wake.wait(guard, [&w] { return w.signalled; });
            w.signalled = false;
            // A stop request is seen only after a wake, so StopWriter must signal as well as clear
            // running. Records still queued are written by the drain after the loop.
            if (!w.running)
                break;
        }
        WriteAndFree(DetachAll(w));
    }
    WriteAndFree(DetachAll(w));
    if (user) {
        // The thread switches back to the global locale before freeing its own locale, since a
        // locale still in use must not be freed.
        uselocale(LC_GLOBAL_LOCALE);
        freelocale(user);
    }
}

// Queues one record; false when the caller must write directly instead.
bool Enqueue(std::FILE* file, const LocalTime& time, int level, std::string* narrow,
             std::wstring* wide)
{
    Writer& w = TheWriter();
    // The record is allocated and filled before the lock is taken. The caller's text is swapped
    // in, which leaves the caller's string empty.
    LogRecord* record = new (std::nothrow) LogRecord;
    if (!record)
        return false;
    record->file = file;
    record->time = time;
    record->threadId = ThreadId();
    record->level = level;
    if (narrow) {
        record->narrow.swap(*narrow);
    } else {
        record->wide.swap(*wide);
        record->isWide = true;
    }

    std::lock_guard<std::mutex> guard(w.lock);
    // Once StopWriter has run, or before StartWriter, nothing may be queued. The callers then
    // format or keep their own copy and write directly.
    if (!w.exists) {
        delete record;
        return false;
    }
    if (!w.thread) {
        try {
            // running is set before the thread starts, because a WriterMain that found it false
            // would end at its first wake.
            w.running = true;
            w.thread = new std::thread(WriterMain);
        } catch (...) {
            w.running = false;
        }
        // Without a writer nothing would ever take the record: the caller writes it itself.
        if (!w.thread) {
            delete record;
            return false;
        }
    }
    // A record is counted only when it is actually queued.
    w.queued.fetch_add(1);
    if (w.tail)
        w.tail->next = record;
    else
        w.head = record;
    w.tail = record;
    // Wakes the writer under the lock, so the signal cannot be lost between its check and its
    // wait.
    w.signalled = true;
    w.wake.notify_one();
    return true;
}

}  // namespace

// Clears the paths, the tags and the mode, then derives them anew. m_file is left as it is.
void DebugLog::Setup()
{
    m_mode = 0;
    std::memset(m_logPathA, 0, sizeof m_logPathA);
    std::memset(m_logPathW, 0, sizeof m_logPathW);
    std::memset(m_switchPathA, 0, sizeof m_switchPathA);
    std::memset(m_switchPathW, 0, sizeof m_switchPathW);
    std::memset(m_tagA, 0, sizeof m_tagA);
    std::memset(m_tagW, 0, sizeof m_tagW);
    // The executable holds this object; its path comes from /proc/self/exe.
    m_module = this;
    Initialise();
}

void DebugLog::Initialise()
{
    // Example: "/opt/app/quillane-cli.bin" gives stem "quillane-cli" and base
    // "/opt/app/quillane-cli", so the log is "/opt/app/quillane-cli.log". A leading-dot name like
    // ".tool" keeps its whole name as the stem.
    std::string full = ProgramPath();
    std::size_t slash = full.rfind('/');
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string base = full.substr(0, full.size() - name.size()) + stem;

    CopyBounded(m_tagA, stem.c_str());
    CopyBounded(m_logPathA, base.c_str());
    CopyBounded(m_switchPathA, base.c_str());
    AppendBounded(m_switchPathA, ".switch");
    AppendBounded(m_logPathA, ".log");
    WidenBounded(m_tagW, m_tagA);
    WidenBounded(m_switchPathW, m_switchPathA);
    WidenBounded(m_logPathW, m_logPathA);

    // The mode must be known before deciding whether to open the file.
    RecheckSwitch();

    // A second Initialise keeps the stream already open rather than leaking it.
    if ((m_mode & 2) && !m_file)
        m_file = std::fopen(m_logPathA, "a+e");  // e: close-on-exec
}

// The file output takes precedence over the debugger output. When no switch file exists the
// previous mode is kept, not reset to 0.
void DebugLog::RecheckSwitch()
{
    std::string root = SwitchRoot();
    if (Exists(m_switchPathA) || Exists(root + "talvikdebug.txt"))
        m_mode = 2;
    else if (Exists(root + "talvikdebug.str"))
        m_mode = 1;
    if (m_mode == 0)
        return;
    // Pending standard output is flushed first, so nothing already buffered is lost when buffering
    // is turned off.
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void DebugLog::DebugLine(int level, const char* format, ...)
{
    if (!(m_mode & 1))
        return;
    char message[kMessageSize] = {};
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the message at 1023 characters and always terminates it.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char line[kLineSize];
    int n = std::snprintf(line, sizeof line, "[%s(%05lu)] 0x%05lx %s %s\n", m_tagA,
                          static_cast<unsigned long>(getpid()), ThreadId(), LevelA(level),
                          message);
    // A cut line still ends the line.
    if (n >= static_cast<int>(sizeof line))
        line[sizeof line - 2] = '\n';
    DebuggerOutput(line);
}

void DebugLog::DebugLine(int level, const wchar_t* format, ...)
{
    if (!(m_mode & 1))
        return;
    wchar_t message[kMessageSize] = {};
    va_list args;
    va_start(args, format);
    // vswprintf fails on overflow rather than cutting; the buffer then holds what fitted.
    std::vswprintf(message, kMessageSize, format, args);
    va_end(args);
    message[kMessageSize - 1] = L'\0';
    wchar_t line[kLineSize];
    int n = std::swprintf(line, kLineSize, L"[%ls(%05lu)] 0x%05lx %ls %ls\n", m_tagW,
                          static_cast<unsigned long>(getpid()), ThreadId(), LevelW(level),
                          message);
    // swprintf returns a negative value when the line does not fit. The line is then closed by
    // hand with a newline and terminator.
    if (n < 0) {
        line[kLineSize - 2] = L'\n';
        line[kLineSize - 1] = L'\0';
    }
    DebuggerOutput(Narrow(line));
}

void DebugLog::FileLine(int level, const char* format, ...)
{
    if (!m_file || !(m_mode & 2))
        return;
    // The time is taken at the call, so a queued line carries the moment it was logged, not the
    // moment it was written.
    LocalTime now = Now();
    va_list args;
    va_start(args, format);
    if (TheWriter().exists) {
        // Every pass over the arguments uses its own va_copy, because args may be needed again by
        // the direct path below.
        va_list measure;
        va_copy(measure, args);
        int length = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        // An empty or failed format is not queued; it falls through to the direct write.
        if (length > 0) {
            try {
                std::string text(static_cast<std::size_t>(length) + 1, '\0');
                va_list fill;
                va_copy(fill, args);
                std::vsnprintf(text.data(), text.size(), format, fill);
                va_end(fill);
                text.resize(static_cast<std::size_t>(length));
                if (Enqueue(m_file, now, level, &text, nullptr)) {
                    va_end(args);
                    return;
                }
            } catch (const std::bad_alloc&) {
            }
        }
    }
    char stackText[kMessageSize];
    std::string text;
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(stackText, sizeof stackText, format, measure);
    va_end(measure);
    const char* message = stackText;
    // A message longer than the stack buffer is formatted again into a heap string of the measured
    // length. args is consumed only here.
    if (length >= static_cast<int>(sizeof stackText)) {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        message = text.c_str();
    } else if (length < 0) {
        stackText[0] = '\0';
    }
    va_end(args);
    WriteLine(m_file, now, ThreadId(), level, message);
}

void DebugLog::FileLine(int level, const wchar_t* format, ...)
{
    if (!m_file || !(m_mode & 2))
        return;
    LocalTime now = Now();
    // vswprintf cannot measure; grow until the text fits (bounded at 1 MiB characters).
    std::wstring text;
    // Sizes double from 1024: 1024, 2048 and so on up to 1048576, which is eleven attempts. At the
    // cap, whatever fitted is kept.
    for (std::size_t size = kMessageSize;; size *= 2) {
        text.assign(size, L'\0');
        va_list args;
        va_start(args, format);
        int n = std::vswprintf(text.data(), size, format, args);
        va_end(args);
        if (n >= 0) {
            text.resize(static_cast<std::size_t>(n));
            break;
        }
        if (size >= (1u << 20)) {
            text.resize(std::wcslen(text.c_str()));
            break;
        }
    }
    if (!text.empty() && TheWriter().exists) {
        try {
            // A copy is queued, because Enqueue empties what it receives and text is still needed
            // if queuing fails.
            std::wstring queued = text;
            if (Enqueue(m_file, now, level, nullptr, &queued))
                return;
        } catch (const std::bad_alloc&) {
        }
    }
    WriteLine(m_file, now, ThreadId(), level, Narrow(text.c_str()).c_str());
}

// Only enables queuing; the thread itself starts at the first queued record.
void DebugLog::StartWriter()
{
    Writer& w = TheWriter();
    std::lock_guard<std::mutex> guard(w.lock);
    w.queued = 0;
    w.signalled = false;
    w.exists = true;
}

void DebugLog::StopWriter()
{
    Writer& w = TheWriter();
    std::thread* thread = nullptr;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.exists = false;
        w.running = false;
        // The thread pointer is taken under the lock but joined outside it, because the writer
        // needs the lock for its final drain.
        thread = w.thread;
        w.thread = nullptr;
        if (thread) {
            w.signalled = true;
            w.wake.notify_one();
        }
    }
    if (thread) {
        thread->join();
        delete thread;
    }
    // Records the thread never took (it could not be started) are written here.
    WriteAndFree(DetachAll(w));
    w.queued = 0;
}

void DebugLog::Close()
{
    // Queued records refer to m_file, so they are written before it is closed.
    WriteAndFree(DetachAll(TheWriter()));
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_mode = 0;
    m_module = nullptr;
    std::memset(m_logPathA, 0, sizeof m_logPathA);
    std::memset(m_logPathW, 0, sizeof m_logPathW);
    std::memset(m_switchPathA, 0, sizeof m_switchPathA);
    std::memset(m_switchPathW, 0, sizeof m_switchPathW);
    std::memset(m_tagA, 0, sizeof m_tagA);
    std::memset(m_tagW, 0, sizeof m_tagW);
}

// The message goes in as data to "%s". With mode 1 or 2, only one of the two calls below writes
// anything.
void LogError(const std::string& message)
{
    if (!g_debugLog.IsOn())
        return;
    g_debugLog.DebugLine(2, "%s", message.c_str());
    g_debugLog.FileLine(2, "%s", message.c_str());
}
