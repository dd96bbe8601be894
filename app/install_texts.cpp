/*
 * Builds the progress page's texts with snprintf and widens the result byte by byte, so every
 * formatted text must be ASCII.
 */
#include "app/install_texts.h"

#include <cstdio>

#include "util/shell.h"
#include "util/text_conv.h"

namespace {

// Each byte becomes one char16_t of the same value, which is only right for ASCII input.
std::u16string Ascii(const char* text)
{
    std::u16string out;
    for (const char* p = text; *p; ++p)
        out += static_cast<char16_t>(static_cast<unsigned char>(*p));
    return out;
}

}  // namespace

std::u16string SizeText(std::uint64_t bytes)
{
    constexpr double kKB = 1024.0;
    constexpr double kMB = kKB * 1024.0;
    constexpr double kGB = kMB * 1024.0;
    constexpr double kTB = kGB * 1024.0;
    const double v = static_cast<double>(bytes);
    char buffer[64];
    // Each unit applies from its own size up to the next; for example, 1536 gives "1.5KB", 1023
    // gives "1023B", and 1024^4 falls back to plain bytes.
    if (v >= kKB && v < kMB)
        std::snprintf(buffer, sizeof buffer, "%.1fKB", v / kKB);
    else if (v >= kMB && v < kGB)
        std::snprintf(buffer, sizeof buffer, "%0.1fMB", v / kMB);
    else if (v >= kGB && v < kTB)
        std::snprintf(buffer, sizeof buffer, "%0.1fGB", v / kGB);
    else
        std::snprintf(buffer, sizeof buffer, "%lluB", static_cast<unsigned long long>(bytes));
    return Ascii(buffer);
}

int ProgressPercent(double fraction)
{
    const double percent = fraction * 100.0;
    if (!(percent > 0.0))  // also NaN
        return 0;
    // The cap keeps the cast in range; for example, 0.999 gives 99.9, which truncates to 99.
    return percent < 2147483647.0 ? static_cast<int>(percent) : 2147483647;
}

std::u16string PercentText(const std::u16string& prefix, int percent)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d%%", percent);
    return prefix + Ascii(buffer);
}

std::u16string WithFolderLeaf(const std::u16string& base) { return base + u"/pbe"; }

std::u16string DefaultInstallFolder()
{
    // Both reads are limited to 260 bytes, as the window's buffer is.
    if (std::optional<std::string> base = GetEnvironmentText("ProgramFiles(x86)"))
        return WithFolderLeaf(NarrowToWide(*base, kCpThreadAcp));
    // HOME "/home/u" gives "/home/u/Games/pbe".
    if (std::optional<std::string> home = GetEnvironmentText("HOME"))
        return WithFolderLeaf(NarrowToWide(*home + "/Games", kCpThreadAcp));
    return {};
}
