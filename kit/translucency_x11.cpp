/*
 * Decides the X11 translucency mode and reads Xft.dpi through a short-lived Xlib connection of its
 * own, opened before SDL opens the display. Once windows exist, it cuts their shape through the
 * Display that SDL reports for each window. Both early probes check the environment the same way
 * first, so they answer for the display SDL is expected to use. The error handler installed here
 * applies to the whole process's Xlib use.
 */
#include "kit/translucency.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kit {

namespace {

// X11 is assumed when DISPLAY is non-empty and SDL_VIDEODRIVER is unset, empty or exactly "x11".
// Any other driver name, or no DISPLAY, means no X display will be used.
bool WillUseX11()
{
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return false;
    return !driver || !*driver || std::strcmp(driver, "x11") == 0;
}

}  // namespace

Translucency PrepareTranslucency()
{
    if (!WillUseX11())
        return Translucency::Plain;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return Translucency::Plain;
    const int screen = DefaultScreen(dpy);
    // A compositing manager owns the selection named after the screen number, e.g. _NET_WM_CM_S0
    // for screen 0; with no owner the mode stays Shape.
    const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
    const bool composited = XGetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False)) != None;
    Translucency mode = Translucency::Shape;
    if (composited) {
        XVisualInfo info{};
        // An ARGB visual: depth 32 with the colour in the low 24 bits, alpha in the rest.
        if (XMatchVisualInfo(dpy, screen, 32, TrueColor, &info) && info.red_mask == 0xFF0000 &&
            info.green_mask == 0xFF00 && info.blue_mask == 0xFF) {
            // The visual id goes into the hint as a hex string, which only applies to windows SDL
            // creates afterwards. When no 32-bit visual with these masks exists, the mode stays
            // Shape even though a compositor runs.
            char id[32];
            std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(info.visualid));
            SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, id);
            mode = Translucency::Alpha;
        }
    }
    XCloseDisplay(dpy);
    return mode;
}

namespace {

int ReportX11Error(Display* dpy, XErrorEvent* error)
{
    // The message gives the error text, request code and resource id so the failed call can be
    // traced; the process carries on afterwards.
    char text[160] = "";
    XGetErrorText(dpy, error->error_code, text, sizeof text);
    std::fprintf(stderr, "X error ignored: %s (request %d, resource 0x%lx)\n", text,
                 static_cast<int>(error->request_code), static_cast<unsigned long>(error->resourceid));
    return 0;
}

}  // namespace

void SurviveX11Errors() { XSetErrorHandler(&ReportX11Error); }

int X11ResourceDpi()
{
    if (!WillUseX11())
        return 0;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return 0;
    int dpi = 0;
    // The database as the desktop loaded it (xrdb): lines "name:\tvalue".
    if (const char* db = XResourceManagerString(dpy)) {
        // Every line is scanned and a later Xft.dpi line overrides an earlier one. The value after
        // the 8-character prefix is read by strtod, which skips the tab, and is truncated:
        // "Xft.dpi:\t144.5" gives 144, and an unparsable value gives 0.
        std::string text(db);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line.rfind("Xft.dpi:", 0) == 0)
                dpi = static_cast<int>(std::strtod(line.c_str() + 8, nullptr));
        }
    }
    XCloseDisplay(dpy);
    return dpi;
}

unsigned long X11WindowOf(SDL_Window* window)
{
    if (!window)
        return 0;
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    // A failed query or a window that is not on X11 gives 0.
    if (!SDL_GetWindowWMInfo(window, &wm) || wm.subsystem != SDL_SYSWM_X11)
        return 0;
    return static_cast<unsigned long>(wm.info.x11.window);
}

void ShapeToOpaquePixels(SDL_Window* window, const SDL_Surface* surface, std::vector<std::uint8_t>& lastMask)
{
    // Only 4-byte pixels are read; other formats, or a null window or surface, leave the shape as
    // it was.
    if (!window || !surface || surface->format->BytesPerPixel != 4)
        return;
    const int w = surface->w;
    const int h = surface->h;
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        // Alpha is the top byte of each 32-bit pixel, as in ARGB8888, and 0x80 (128) and up counts
        // as opaque. Rows are reached through pitch, so padding at row ends is skipped.
        const auto* row = reinterpret_cast<const Uint32*>(static_cast<const std::uint8_t*>(surface->pixels) + y * surface->pitch);
        for (int x = 0; x < w; ++x)
            mask[static_cast<std::size_t>(y) * w + x] = (row[x] >> 24) >= 0x80;
    }
    // An unchanged mask skips all X work. lastMask is only replaced after a new shape has been
    // sent, so a failed WM query or a missing Shape extension leads to another try on the next
    // call.
    if (mask == lastMask)
        return;
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(window, &wm) || wm.subsystem != SDL_SYSWM_X11)
        return;
    Display* dpy = wm.info.x11.display;
    int event = 0;
    int error = 0;
    if (!XShapeQueryExtension(dpy, &event, &error))
        return;
    // One rectangle per run of opaque pixels in a row.
    std::vector<XRectangle> rects;
    // Rows are scanned top to bottom and runs left to right, giving the order YXBanded requires. A
    // row 0011100 gives one rectangle at x 2, width 3, height 1.
    for (int y = 0; y < h; ++y) {
        int x = 0;
        while (x < w) {
            while (x < w && !mask[static_cast<std::size_t>(y) * w + x])
                ++x;
            const int start = x;
            while (x < w && mask[static_cast<std::size_t>(y) * w + x])
                ++x;
            if (x > start)
                rects.push_back({static_cast<short>(start), static_cast<short>(y),
                                 static_cast<unsigned short>(x - start), 1});
        }
    }
    // ShapeSet replaces the whole bounding shape; a fully transparent surface sends zero
    // rectangles, which leaves an empty shape.
    XShapeCombineRectangles(dpy, wm.info.x11.window, ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, YXBanded);
    // Flushing sends the request at once rather than waiting for SDL's next X call.
    XFlush(dpy);
    lastMask = std::move(mask);
}

}  // namespace kit
