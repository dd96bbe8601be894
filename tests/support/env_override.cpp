/*
 * Saves a variable's prior value before changing it and writes it back on destruction. ScopedEnv
 * keeps one saved value per name across any number of changes.
 */
#include "tests/support/env_override.h"

#include <cstdlib>

namespace test_support {

EnvOverride::EnvOverride(std::string name, std::optional<std::string> value)
    : m_name(std::move(name))
{
    if (const char* old = std::getenv(m_name.c_str()))
        m_previous = old;
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

EnvOverride::~EnvOverride()
{
    if (m_previous)
        ::setenv(m_name.c_str(), m_previous->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    // Restored in name order, since the map is sorted.
    for (const auto& [name, value] : m_saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void ScopedEnv::Set(const std::string& name, const std::string& value)
{
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name)
{
    Save(name);
    ::unsetenv(name.c_str());
}

void ScopedEnv::Save(const std::string& name)
{
    // Only the first change of a name is saved: Set A=1 then Set A=2 still restores A's value from
    // before both.
    if (m_saved.count(name))
        return;
    const char* value = std::getenv(name.c_str());
    m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace test_support
