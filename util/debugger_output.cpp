/*
 * Writes debugger lines to standard error only when QUILLANE_DEBUG_OUTPUT is exactly "1" or a
 * tracer is attached. The process status file is reread on each call, so attaching a debugger
 * mid-run takes effect at once.
 */
#include "util/debugger_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool TracerAttached()
{
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr)
        return false;
    char line[256];
    bool attached = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            // A line "TracerPid:\t0" gives 0, which means not attached.
            attached = std::atol(line + 10) != 0;
            break;
        }
    }
    std::fclose(status);
    return attached;
}

}  // namespace

bool DebuggerOutputOn()
{
    const char* forced = std::getenv("QUILLANE_DEBUG_OUTPUT");
    if (forced != nullptr && std::strcmp(forced, "1") == 0)
        return true;
    return TracerAttached();
}

void DebuggerOutput(const std::string& text)
{
    if (DebuggerOutputOn())
        std::fputs(text.c_str(), stderr);
}
