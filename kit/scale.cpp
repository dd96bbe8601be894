#include <cstdlib>
#include <string>

#include "kit/internal.h"
#include "kit/translucency.h"

namespace kit {

namespace {

// A factor from the environment; 0 when the variable is unset or not a number.
double EnvFactor(const char* name)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return 0;
    char* end = nullptr;
    double f = std::strtod(v, &end);
    return end && end != v ? f : 0;
}

int Round(double f) { return f >= 2 ? 2 : 1; }

}  // namespace

int DesktopScale()
{
    // The kit's own setting wins, also to turn scaling off on a scaled desktop.
    if (double f = EnvFactor("QUILLANE_SCALE"); f > 0)
        return Round(f);
    if (EnvFactor("GDK_SCALE") >= 2 || EnvFactor("QT_SCALE_FACTOR") >= 2)
        return 2;
    return X11ResourceDpi() >= 192 ? 2 : 1;
}

}  // namespace kit
