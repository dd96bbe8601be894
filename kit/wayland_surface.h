#pragma once

#include <memory>
#include <string>
#include <vector>

struct SDL_Surface;
struct SDL_Window;
struct wl_buffer;
struct wl_display;
struct wl_event_queue;
struct wl_shm;
struct wl_surface;

namespace kit {

// Shows a window's pixels under SDL's Wayland driver. SDL 2.26 has no software window surface
// there (it would draw through a GL texture, and keep only the colour bytes); this attaches the
// kit's premultiplied ARGB8888 drawing to the window's own wl_surface in shared memory buffers,
// which is the format the compositor blends with what lies below.
class WaylandSurface {
public:
    // Null, with the reason in error, when the window is not a Wayland one or the compositor
    // offers no shared memory.
    static std::unique_ptr<WaylandSurface> For(SDL_Window* window, std::string* error);
    ~WaylandSurface();
    WaylandSurface(const WaylandSurface&) = delete;
    WaylandSurface& operator=(const WaylandSurface&) = delete;

    // Shows pixels (ARGB8888, premultiplied) at bufferScale device pixels per surface unit.
    // opaque: the alpha bytes are ignored (XRGB8888), what is transparent shows black.
    bool Present(const SDL_Surface* pixels, int bufferScale, bool opaque);

private:
    struct Buffer;
    WaylandSurface() = default;
    Buffer* FreeBuffer(int width, int height, bool opaque);

    wl_display* m_display = nullptr;
    wl_surface* m_surface = nullptr;  // SDL's; not ours to destroy
    wl_event_queue* m_queue = nullptr;
    wl_shm* m_shm = nullptr;
    std::vector<std::unique_ptr<Buffer>> m_buffers;
};

}  // namespace kit
