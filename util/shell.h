#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Thin operating-system helpers for the game handlers. None throws or logs; failures show only
// in the results below. Narrow paths are in the locale's code set (UTF-8 here).

// Splits a command line the way Windows programs read theirs: the program name ends at the first
// blank outside quotes (quotes only group); in later arguments 2n backslashes before a quote give
// n backslashes and the quote groups, 2n+1 give n backslashes and a literal quote, "" inside quotes
// is a literal quote, other backslashes are literal.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Starts the program named first in commandLine with the rest as its arguments, never through a
// shell, in workingFolder (empty: the caller's folder) with the caller's environment and no
// other descriptor of the caller (SpawnProgram). With wait, returns only after the program has
// ended (no time limit). A hidden program (showCommand 0) has standard input, output and error
// on /dev/null, as a console program without a console. creationFlags has no effect here.
// True when the process was created.
bool RunProcess(const std::string& commandLine, std::uint32_t creationFlags,
                const std::string& workingFolder, bool wait, std::uint16_t showCommand);

// The variable's text, or nothing when it is unset, empty or does not fit a 260-byte buffer.
std::optional<std::string> GetEnvironmentText(const char* name);

bool PathExists(const std::string& path);

// Creates the folder and every missing parent. 0 on success (also when it exists already as a
// folder), else an errno value.
int CreateFolderTree(const std::string& path);

// The read-only attribute is the missing owner write bit.
bool IsReadOnly(const std::string& path);
void ClearReadOnly(const std::string& path);  // skipped when the mode cannot be read

bool RemoveFile(const std::string& path);

// Writes bytes to a new file in path's folder (mode as given, less the umask), then renames it
// over path, so readers see the old or the new content, never a part. On failure the old file
// is left as it was and false is returned.
bool ReplaceFileContents(const std::string& path, const std::string& bytes, unsigned mode = 0666);
