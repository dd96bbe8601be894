#pragma once

// Kit internals shared by its sources; not for users of the kit.
#include <SDL.h>
#include <SDL_ttf.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/app.h"
#include "kit/resources.h"
#include "kit/text.h"
#include "kit/translucency.h"
#include "kit/types.h"

namespace pugi {
class xml_node;
}

namespace kit {

struct SurfaceDeleter {
    void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;
struct TextureDeleter {
    void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};
using TexturePtr = std::unique_ptr<SDL_Texture, TextureDeleter>;
struct RendererDeleter {
    void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
using RendererPtr = std::unique_ptr<SDL_Renderer, RendererDeleter>;
struct WindowDeleter {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
using SdlWindowPtr = std::unique_ptr<SDL_Window, WindowDeleter>;
struct FontDeleter {
    void operator()(TTF_Font* f) const { TTF_CloseFont(f); }
};
using FontPtr = std::unique_ptr<TTF_Font, FontDeleter>;
struct CursorDeleter {
    void operator()(SDL_Cursor* c) const { SDL_FreeCursor(c); }
};
using CursorPtr = std::unique_ptr<SDL_Cursor, CursorDeleter>;

// A decoded image (ARGB8888), shared by every window that draws it. Width and height are
// layout units; at scale 2 the image may carry the same art drawn at twice the resolution.
class Image {
public:
    explicit Image(SurfacePtr s) : m_surface(std::move(s)) {}
    SDL_Surface* Surface() const { return m_surface.get(); }
    int Width() const { return m_surface->w; }
    int Height() const { return m_surface->h; }
    const Image* Double() const { return m_double.get(); }
    // Takes d when it is exactly twice this image's size; false otherwise.
    bool SetDouble(std::unique_ptr<Image> d);

private:
    SurfacePtr m_surface;
    std::unique_ptr<Image> m_double;
};

SurfacePtr DecodeImage(std::span<const std::uint8_t> data);

class Canvas;

// Image skin: "states" frames side by side, a "stateMap" from widget state to frame;
// imgframe draws its frame as a nine-part grid with unscaled corners of the margins.
class Skin {
public:
    enum class Kind { ImgList, ImgFrame };
    Kind kind = Kind::ImgList;
    std::string name;
    const Image* image = nullptr;
    int states = 1;
    int stateMap[4] = {0, 1, 2, 3};
    bool hasStateMap = false;
    Rect margin;  // left, top, right, bottom
    int FrameFor(WidgetState s) const;
    Size FrameSize() const;
    void Draw(Canvas& canvas, const Rect& dst, WidgetState s) const;
};

class SkinTable {
public:
    // Reads <imglist>/<imgframe> children of node; false with a reason.
    bool Load(const pugi::xml_node& node, std::string* error);
    const Skin* Find(std::string_view name) const;

private:
    std::map<std::string, std::unique_ptr<Skin>, std::less<>> m_skins;
};

// Drawing on a window's ARGB surface through SDL's software renderer. Coordinates are layout
// units; the surface has scale device pixels per unit, images drawn from their double-resolution
// art and text from fonts of scale times the point size.
class Canvas {
public:
    Canvas(SDL_Renderer* r, int scale = 1) : m_renderer(r), m_scale(scale) {}
    int Scale() const { return m_scale; }
    SDL_Renderer* Renderer() const { return m_renderer; }
    SDL_Texture* TextureOf(const Image* image);
    void DrawImage(const Image* image, const SDL_Rect& src, const SDL_Rect& dst);
    void FillRect(const Rect& r, Color c);
    // Draws one line of UTF-8 text with its top-left at (x, y).
    void DrawText(TTF_Font* font, const std::string& utf8, int x, int y, Color c);
    void PushClip(const Rect& r);
    void PopClip();

private:
    SDL_Rect ToDevice(const SDL_Rect& r) const
    {
        return SDL_Rect{r.x * m_scale, r.y * m_scale, r.w * m_scale, r.h * m_scale};
    }

    SDL_Renderer* m_renderer;
    int m_scale;
    std::unordered_map<const Image*, TexturePtr> m_textures;
    std::vector<SDL_Rect> m_clips;
};

struct TimerEntry {
    HostWindow* window;
    int id;
    int period;
    std::chrono::steady_clock::time_point due;
};

struct AppImpl {
    bool sdlStarted = false;
    bool ttfStarted = false;
    std::uint32_t postedEvent = 0;
    ResourceSet resources;
    std::vector<std::pair<std::string, int>> namedIds;  // sorted by name
    std::map<std::string, std::u16string, std::less<>> strings;
    std::map<std::string, Color, std::less<>> colors;
    std::unique_ptr<SkinTable> skins;
    std::map<std::string, std::unique_ptr<Image>, std::less<>> images;
    std::string fontFace = "Microsoft YaHei";
    int fontSize = 14;
    std::string fontFile;
    int fontIndex = 0;
    std::map<std::tuple<int, int>, FontPtr> fonts;
    std::map<TTF_Font*, std::tuple<int, int>> fontKeys;         // size and style of each font
    std::map<std::tuple<int, int>, FontPtr> scaledFonts;  // the same at scale times the size
    int scale = 1;  // device pixels per layout unit, decided once in Init
    std::map<std::string, CursorPtr, std::less<>> cursors;
    std::vector<HostWindow*> windows;  // UI thread
    mutable std::mutex liveLock;       // guards live
    std::map<WindowHandle, HostWindow*> live;
    WindowHandle nextHandle = 1;
    std::vector<TimerEntry> timers;
    Translucency translucency = Translucency::Plain;  // decided once in Init
    bool quit = false;
    int runDepth = 0;  // nesting of Run
    int exitCode = 0;

    TTF_Font* Font(const FontSpec& spec);
    // font (one of Font's) at scale times its point size; font itself at scale 1.
    TTF_Font* ScaledFont(TTF_Font* font);
    void SetCursor(const char* name);
};

AppImpl& KitImpl();

// The event plumbing between the loop, the widgets and the windows; not for window authors.
struct WindowAccess {
    static AppImpl& Impl(App& app) { return app.Impl(); }
    static HostWindow* WindowBySdlId(const App& app, std::uint32_t id) { return app.WindowBySdlId(id); }
    static void HandleEvent(HostWindow& w, const void* sdlEvent) { w.HandleEvent(sdlEvent); }
    static void Paint(HostWindow& w) { w.Paint(); }
    static void FireCommand(HostWindow& w, Widget& widget) { w.FireCommand(widget); }
    static void FireEditChange(HostWindow& w, Edit& e) { w.FireEditChange(e); }
    static void FireTimer(HostWindow& w, int id) { w.FireTimer(id); }
    static void DeliverMessage(HostWindow& w, const Message& msg) { w.DeliverMessage(msg); }
    static void RequestClose(HostWindow& w) { w.RequestClose(); }
    static void WidgetGone(HostWindow& w, Widget* widget) { w.WidgetGone(widget); }
    static std::uint32_t SdlWindowId(const HostWindow& w) { return w.SdlWindowId(); }
    static void OpenOverlay(HostWindow& w, std::unique_ptr<HostWindow::Overlay> o) { w.OpenOverlay(std::move(o)); }
    static const Skin* FindSkin(const HostWindow& w, std::string_view name) { return w.FindSkin(name); }
};

// Device pixels per layout unit the desktop asks for (1 or 2): QUILLANE_SCALE, else GDK_SCALE or
// QT_SCALE_FACTOR of 2 or more, else an Xft.dpi of 192 or more.
int DesktopScale();

// Lines of text broken to fit maxWidth (< 0: only at '\n'); CJK breaks anywhere, other
// scripts at spaces, over-long words by character.
std::vector<std::string> WrapText(TTF_Font* font, const std::string& utf8, int maxWidth);
int TextWidth(TTF_Font* font, const std::string& utf8);

// Finds a font file supporting `lang` with fontconfig; false with a reason.
bool FindFontFile(const std::string& family, const std::string& lang, std::string* file, int* index,
                  std::string* error);

}  // namespace kit
