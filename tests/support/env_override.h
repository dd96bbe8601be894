#pragma once

#include <map>
#include <optional>
#include <string>

namespace test_support {

// Sets (or, with no value, unsets) one environment variable and restores the previous state
// on destruction. Not for use while other threads read the environment.
class EnvOverride {
public:
    EnvOverride(std::string name, std::optional<std::string> value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// Any number of environment changes, each variable restored to what it was before its first
// change on destruction.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const std::string& name, const std::string& value);
    void Unset(const std::string& name);

private:
    void Save(const std::string& name);
    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace test_support
