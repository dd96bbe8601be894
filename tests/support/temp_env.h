/*
 * Gives tests a temporary folder removed at scope end and a record of environment changes that its
 * destructor rolls back. ScopedEnv saves a name's value before its first Set or Unset, so any
 * later changes to that name still end with the value it had before the object touched it.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

// A fresh folder under the system's temp folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillane-XXXXXX").string();
        // Throws rather than leaving an empty path.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& tail) const { return m_path + "/" + tail; }

private:
    std::string m_path;
};

// Environment changes undone at the end (first value seen per name is restored).
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv()
    {
        // A saved nullopt means the name was unset before, so it is unset again rather than set to
        // an empty value.
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const std::string& name, const std::string& value)
    {
        Save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name)
    {
        Save(name);
        unsetenv(name.c_str());
    }

private:
    void Save(const std::string& name)
    {
        // Only the first save of a name counts: with A holding "0", Set("A","1") then Set("A","2")
        // still restores "0".
        if (m_saved.count(name))
            return;
        const char* value = std::getenv(name.c_str());
        m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> m_saved;
};
