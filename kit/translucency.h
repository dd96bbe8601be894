#pragma once

#include <cstdint>
#include <vector>

struct SDL_Surface;
struct SDL_Window;

namespace kit {

// How a window marked "translucent" shows its transparent pixels on this display.
enum class Translucency {
    Plain,    // no X display (offscreen): the window surface takes the pixels as they are
    Alpha,    // a compositing manager runs: 32-bit ARGB visual, premultiplied per-pixel alpha
    Shape,    // no compositor: the window is cut to its opaque pixels (X Shape extension)
    Wayland,  // the compositor takes premultiplied ARGB buffers of the kit's own (WaylandSurface)
};

// Decides once, before SDL opens the display: looks for a compositing manager on the X display
// SDL is about to use and, when one runs, asks SDL for a 32-bit ARGB visual for its windows.
Translucency PrepareTranslucency();

// Shape mode: cuts the window to the pixels of surface (premultiplied ARGB8888, the window's
// size) whose alpha is at least half; does nothing when the mask equals lastMask, which keeps
// the mask last applied.
void ShapeToOpaquePixels(SDL_Window* window, const SDL_Surface* surface, std::vector<std::uint8_t>& lastMask);

// Xft.dpi of the X resource database of the display SDL is about to use; 0 when there is none.
int X11ResourceDpi();

// Replaces Xlib's default error handler, which ends the process on any protocol error, with one
// that reports the error on standard error and goes on. SDL's X11 driver can send its wake-up
// event to a window that another thread has just destroyed (a BadWindow error); that must not
// end an installation half done.
void SurviveX11Errors();

// The X window id of an SDL window; 0 when SDL does not run on X11.
unsigned long X11WindowOf(SDL_Window* window);

}  // namespace kit
