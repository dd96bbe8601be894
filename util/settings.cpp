/*
 * Reads each setting from its environment variable. When the variable is unset or empty, the
 * built-in default is used instead.
 */
#include "util/settings.h"

#include <cstdlib>

#include "settings_defaults.h"

namespace settings {
namespace {

std::string FromEnv(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

std::string ServiceUrl()
{
    // Trailing slashes are stripped so that callers can append "/path"; for example, "a/b//"
    // becomes "a/b".
    std::string url = FromEnv("QUILLANE_SERVICE_URL", QUILLANE_DEFAULT_SERVICE_URL);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string TimeUrl() { return FromEnv("QUILLANE_TIME_URL", QUILLANE_DEFAULT_TIME_URL); }
std::string SigningKey() { return FromEnv("QUILLANE_SIGNING_KEY", ""); }
std::string Referer() { return FromEnv("QUILLANE_REFERER", QUILLANE_DEFAULT_REFERER); }
std::string EventHost() { return FromEnv("QUILLANE_EVENT_HOST", QUILLANE_DEFAULT_EVENT_HOST); }

}  // namespace settings
