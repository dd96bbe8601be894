#pragma once

#include <cstdio>
#include <string>

// Process-wide diagnostic log, off unless a switch file exists. When on it writes either to the
// debugger output (standard error here) or to "<program>.log" beside the program, never both.
//
// Switch files: "<program>.switch" or "<root>/talvikdebug.txt" select the file; otherwise
// "<root>/talvikdebug.str" selects the debugger output. <root> is "/" unless
// QUILLANE_DEBUG_SWITCH_ROOT names another folder; <program> is the running executable
// (/proc/self/exe) without extension unless QUILLANE_DEBUG_PROGRAM names another file.
//
// A plain record: an object with static storage starts zeroed (off), and nothing happens until
// Setup or Initialise runs. Callers test IsOn before building a message and pass finished texts
// as data ("%s"), never as the format.
class DebugLog {
public:
    static constexpr int kPathSize = 260;

    void Setup();
    void Initialise();
    void RecheckSwitch();
    bool IsOn() const { return m_mode != 0; }

    // level is 0 ("INFO "), 1 ("WARN ") or 2 ("ERROR").
    void DebugLine(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void DebugLine(int level, const wchar_t* format, ...);
    void FileLine(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void FileLine(int level, const wchar_t* format, ...);

    // The writer thread is process-wide. StopWriter must run after the last log call of any
    // thread; it writes whatever is still pending.
    static void StartWriter();
    static void StopWriter();

    // Writes every pending record, closes the file and returns to the zeroed state.
    void Close();

    int Mode() const { return m_mode; }
    const char* LogPath() const { return m_logPathA; }
    const char* SwitchPath() const { return m_switchPathA; }
    const char* Tag() const { return m_tagA; }

private:
    int m_mode;
    const void* m_module;
    char m_logPathA[kPathSize];
    wchar_t m_logPathW[kPathSize];
    char m_switchPathA[kPathSize];
    wchar_t m_switchPathW[kPathSize];
    char m_tagA[kPathSize];
    wchar_t m_tagW[kPathSize];
    std::FILE* m_file;
};

extern DebugLog g_debugLog;

// The engine's failure messages: level 2 to both outputs when the log is on.
void LogError(const std::string& message);
