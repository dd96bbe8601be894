#pragma once

#include <string>

// The stand-in for the platform's debugger output: standard error, but only while a debugger
// is attached (TracerPid in /proc/self/status is not 0) or QUILLANE_DEBUG_OUTPUT is "1", so a
// terminal user does not see lines meant for a debugger.
bool DebuggerOutputOn();

// Writes text as it is (the caller ends the line) when DebuggerOutputOn().
void DebuggerOutput(const std::string& text);
