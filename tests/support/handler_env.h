#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

// A machine of its own for handler tests: home, data and registry under a temp folder, and a
// stand-in "dism.exe" (the argument printer) first on PATH that records how it was started.
class HandlerEnv {
public:
    HandlerEnv()
    {
        std::filesystem::create_directories(m_temp / "bin");
        std::filesystem::create_directories(m_temp / "records");
        std::filesystem::copy_file(PRINT_ARGS_PATH, m_temp / "bin/dism.exe");
        m_env.Set("HOME", m_temp / "home");
        m_env.Unset("XDG_DATA_HOME");
        m_env.Unset("XDG_CONFIG_HOME");
        m_env.Set("ProgramData", m_temp / "ProgramData");
        m_env.Set("QUILLANE_REGISTRY_FILE", m_temp / "registry.reg");
        m_env.Set("PRINT_ARGS_DIR", m_temp / "records");
        m_env.Unset("PRINT_ARGS_SLEEP_MS");
        const char* path = std::getenv("PATH");
        m_env.Set("PATH", (m_temp / "bin") + ":" + (path ? path : "/usr/bin:/bin"));
    }

    // The recorded arguments of a started stand-in (after its folder), or nothing.
    std::optional<std::vector<std::string>> Started(const std::string& program) const
    {
        const std::string text = ReadFile(m_temp / ("records/" + program + ".out"));
        if (text.empty())
            return std::nullopt;
        std::vector<std::string> parts;
        std::string part;
        for (char c : text) {
            if (c == '\0') {
                parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        parts.erase(parts.begin());  // the folder it ran in
        return parts;
    }

    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void WriteFile(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    test_support::TempDir m_temp;
    test_support::ScopedEnv m_env;
};
