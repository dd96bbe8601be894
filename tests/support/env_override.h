#pragma once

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

}  // namespace test_support
