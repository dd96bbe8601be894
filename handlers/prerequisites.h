#pragma once

#include <string>

#include "util/shell.h"

// Enables .NET Framework 3.5; where the program is missing nothing is started.
inline constexpr char kEnableNetFx3Command[] =
    "dism.exe /norestart /online /enable-feature /featurename:netfx3";

// Runs a prerequisite program hidden and waits for it; whether it started and how it ended do
// not matter to the caller.
inline void RunPrerequisite(const std::string& commandLine)
{
    RunProcess(commandLine, 0, std::string(), true, 0);
}
