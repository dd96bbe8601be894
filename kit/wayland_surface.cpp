/*
 * Draws a window's pixels straight onto SDL's wl_surface through wl_shm buffers, using a private
 * event queue so that registry events and buffer releases never pass through SDL's dispatch. For
 * binds wl_shm once through a registry on that queue. Present asks FreeBuffer for a buffer of the
 * frame's size and opacity, copies the rows in, then attaches, damages and commits it. Each Buffer
 * owns its wl_buffer and shared mapping, and the compositor's release event clears the busy flag
 * that decides whether the buffer can be reused.
 */
#include "kit/wayland_surface.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace kit {

struct WaylandSurface::Buffer {
    wl_buffer* buffer = nullptr;
    // MAP_FAILED rather than null marks an unmapped buffer, so the destructor only unmaps a real
    // mapping.
    void* data = MAP_FAILED;
    std::size_t bytes = 0;
    int width = 0;
    int height = 0;
    bool opaque = false;
    bool busy = false;  // the compositor reads it until it sends release

    ~Buffer()
    {
        if (buffer)
            wl_buffer_destroy(buffer);
        if (data != MAP_FAILED)
            munmap(data, bytes);
    }
};

namespace {

bool Fail(std::string* error, std::string why)
{
    if (error)
        *error = std::move(why);
    return false;
}

void OnGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t)
{
    // data points at the WaylandSurface's m_shm; only the first wl_shm global is bound, at version
    // 1.
    auto** shm = static_cast<wl_shm**>(data);
    if (!*shm && std::strcmp(interface, wl_shm_interface.name) == 0)
        *shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
}

void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

// data is the owning Buffer's busy flag, registered in FreeBuffer.
void OnRelease(void* data, wl_buffer*) { *static_cast<bool*>(data) = false; }

const wl_buffer_listener kBufferListener = {OnRelease};

// Buffers kept per window: one on screen, one being drawn, one spare for a slow compositor.
constexpr std::size_t kMaxBuffers = 3;

}  // namespace

std::unique_ptr<WaylandSurface> WaylandSurface::For(SDL_Window* window, std::string* error)
{
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(window, &wm) || wm.subsystem != SDL_SYSWM_WAYLAND) {
        Fail(error, "not a Wayland window");
        return nullptr;
    }
    std::unique_ptr<WaylandSurface> s(new WaylandSurface);
    s->m_display = wm.info.wl.display;
    s->m_surface = wm.info.wl.surface;
    // A queue of our own: SDL dispatches the default queue, and must not see our objects.
    s->m_queue = wl_display_create_queue(s->m_display);
    if (!s->m_queue) {
        Fail(error, "no Wayland event queue");
        return nullptr;
    }
    // A proxy wrapper set to the private queue makes the registry, and the wl_shm bound through
    // it, deliver events to that queue without changing the queue of the display object SDL uses.
    auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(s->m_display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), s->m_queue);
    wl_registry* registry = wl_display_get_registry(wrapped);
    wl_proxy_wrapper_destroy(wrapped);
    wl_registry_add_listener(registry, &kRegistryListener, &s->m_shm);
    // One round trip on the private queue delivers all current globals to OnGlobal; after that the
    // registry is no longer needed.
    const int sent = wl_display_roundtrip_queue(s->m_display, s->m_queue);
    wl_registry_destroy(registry);
    // Returning null destroys the partly built object, and its destructor frees the queue and any
    // bound wl_shm.
    if (sent < 0 || !s->m_shm) {
        Fail(error, "the Wayland compositor offers no shared memory buffers (wl_shm)");
        return nullptr;
    }
    return s;
}

WaylandSurface::~WaylandSurface()
{
    // Buffers are destroyed first, while the queue they report to still exists, and the flush
    // sends their destroy requests before the queue is freed.
    m_buffers.clear();
    if (m_shm)
        wl_shm_destroy(m_shm);
    if (m_queue) {
        if (m_display)
            wl_display_flush(m_display);
        wl_event_queue_destroy(m_queue);
    }
}

WaylandSurface::Buffer* WaylandSurface::FreeBuffer(int width, int height, bool opaque)
{
    wl_display_dispatch_queue_pending(m_display, m_queue);  // releases SDL's reading has queued
    // Free buffers of another size or format are of no more use.
    std::erase_if(m_buffers, [&](const std::unique_ptr<Buffer>& b) {
        return !b->busy && (b->width != width || b->height != height || b->opaque != opaque);
    });
    // A free buffer is reused at once, and with fewer than kMaxBuffers a new one is made. When
    // every buffer is busy and the limit is reached, a round trip lets releases arrive and the
    // list is searched again. After two round trips with nothing free, one more buffer is created
    // beyond the limit.
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (auto& b : m_buffers)
            if (!b->busy)
                return b.get();
        if (m_buffers.size() < kMaxBuffers)
            break;
        // Every buffer is still on the compositor's side: let it catch up once.
        if (wl_display_roundtrip_queue(m_display, m_queue) < 0)
            return nullptr;
    }
    auto b = std::make_unique<Buffer>();
    b->width = width;
    b->height = height;
    b->opaque = opaque;
    // Rows are packed at four bytes per pixel, so 800x600 needs 1,920,000 bytes, with the stride
    // given below as width * 4.
    b->bytes = static_cast<std::size_t>(width) * height * 4;
    const int fd = memfd_create("quillane-window", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (ftruncate(fd, static_cast<off_t>(b->bytes)) != 0) {
        close(fd);
        return nullptr;
    }
    b->data = mmap(nullptr, b->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (b->data == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    wl_shm_pool* pool = wl_shm_create_pool(m_shm, fd, static_cast<std::int32_t>(b->bytes));
    b->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4,
                                          opaque ? WL_SHM_FORMAT_XRGB8888 : WL_SHM_FORMAT_ARGB8888);
    // Once the buffer exists, the pool and the fd can go: the buffer keeps the memory, and the
    // mapping stays for later writes.
    wl_shm_pool_destroy(pool);
    close(fd);
    if (!b->buffer)
        return nullptr;
    // From here on the compositor's release event clears this buffer's busy flag.
    wl_buffer_add_listener(b->buffer, &kBufferListener, &b->busy);
    m_buffers.push_back(std::move(b));
    return m_buffers.back().get();
}

bool WaylandSurface::Present(const SDL_Surface* pixels, int bufferScale, bool opaque)
{
    Buffer* b = FreeBuffer(pixels->w, pixels->h, opaque);
    if (!b)
        return false;
    // Rows are copied one at a time because the SDL surface's pitch may include padding while the
    // buffer's stride is exactly width * 4. Bytes are copied unchanged, so the surface must
    // already be premultiplied ARGB8888.
    const std::size_t row = static_cast<std::size_t>(pixels->w) * 4;
    for (int y = 0; y < pixels->h; ++y)
        std::memcpy(static_cast<std::uint8_t*>(b->data) + y * row,
                    static_cast<const std::uint8_t*>(pixels->pixels) + y * pixels->pitch, row);
    // Buffer scale is only set when the compositor's wl_surface version supports the request.
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(m_surface)) >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION)
        wl_surface_set_buffer_scale(m_surface, bufferScale);
    if (!opaque)
        wl_surface_set_opaque_region(m_surface, nullptr);  // the desktop shows through alpha
    wl_surface_attach(m_surface, b->buffer, 0, 0);
    // The whole surface is damaged on every frame, so the compositor redraws all of it.
    wl_surface_damage(m_surface, 0, 0, INT32_MAX, INT32_MAX);
    // busy is set before the commit, so the buffer is not handed out again until the compositor's
    // release arrives on the private queue; a failed flush makes Present return false.
    b->busy = true;
    wl_surface_commit(m_surface);
    return wl_display_flush(m_display) >= 0;
}

}  // namespace kit
