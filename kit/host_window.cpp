/*
 * Builds and runs a top-level window from an XML layout resource. LoadLayout reads the <window>
 * attributes, the window's own skins and the <root> widget tree; Create then makes a hidden
 * borderless SDL window plus an ARGB surface at device scale with a software renderer, and
 * registers the window with App. Paint lays out, draws the tree and any overlay into that surface
 * and presents it through Wayland or SDL's window surface, while HandleEvent turns SDL events into
 * layout-unit mouse and key events for the overlay, the captured, hovered or focused widget, or
 * the window. A closed overlay is parked in m_closedOverlay and freed only at the next event or at
 * destruction. HostDialog adds a modal loop that ends with a result.
 */
#include "kit/host_window.h"

#include <SDL_image.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <thread>

#include "kit/app.h"
#include "kit/internal.h"
#include "kit/wayland_surface.h"
#include "kit/widgets.h"

namespace kit {

// Members are destroyed in reverse order of declaration, so the Wayland surface, canvas and
// renderer go before the surface and SDL window they use; Reset keeps the same order.
struct WindowImpl {
    // Declared in destruction order reversed: the canvas goes before its renderer and surface.
    SdlWindowPtr window;
    SurfacePtr surface;
    RendererPtr renderer;
    std::unique_ptr<Canvas> canvas;
    std::vector<std::uint8_t> shapeMask;  // the X shape last applied (shape mode)
    std::unique_ptr<WaylandSurface> wayland;  // Wayland mode, made when first shown
    bool waylandReported = false;             // a failure to show it was logged

    void Reset()
    {
        shapeMask.clear();
        wayland.reset();  // before the SDL window, whose surface it draws on
        waylandReported = false;
        canvas.reset();
        renderer.reset();
        surface.reset();
        window.reset();
    }
};

namespace {

// Always returns false, so callers can write return Fail(error, ...); a null error just drops the
// reason.
bool Fail(std::string* error, std::string why)
{
    if (error)
        *error = std::move(why);
    return false;
}

// Maps a layout tag to a new widget; null for unknown tags, which LoadLayout reports as an error.
std::unique_ptr<Widget> MakeWidget(std::string_view tag)
{
    if (tag == "window")
        return std::make_unique<Container>();
    if (tag == "caption")
        return std::make_unique<Caption>();
    if (tag == "text")
        return std::make_unique<Label>();
    if (tag == "imgbtn")
        return std::make_unique<ImageButton>();
    if (tag == "edit")
        return std::make_unique<Edit>();
    if (tag == "tabctrl")
        return std::make_unique<TabCtrl>();
    if (tag == "page")
        return std::make_unique<TabPage>();
    if (tag == "progress")
        return std::make_unique<ProgressBar>();
    if (tag == "img")
        return std::make_unique<Picture>();
    return nullptr;
}

// All or nothing: "800,600" gives {800, 600}, while "", "3,,4" or "3,x" give an empty list.
std::vector<int> Ints(std::string_view s)
{
    std::vector<int> out;
    while (true) {
        size_t comma = s.find(',');
        std::string_view part = s.substr(0, comma);
        int v = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (part.empty() || ec != std::errc() || p != part.data() + part.size())
            return {};
        out.push_back(v);
        if (comma == std::string_view::npos)
            return out;
        s = s.substr(comma + 1);
    }
}

// The image of an icon group resource ("NAME:size") in ICO form, PNG entries.
SurfacePtr LoadIcon(std::string_view spec)
{
    // Without ":size" the 32-wide entry is looked for; a size that is not a number becomes 0 and
    // matches no entry.
    size_t colon = spec.find(':');
    std::string name(spec.substr(0, colon));
    int want = colon == std::string_view::npos ? 32 : std::atoi(std::string(spec.substr(colon + 1)).c_str());
    auto data = App::Instance()->Resources().Find("ICON:" + name);
    if (!data || data->size() < 6)
        return nullptr;
    const std::uint8_t* d = data->data();
    auto u16 = [&](size_t o) { return static_cast<unsigned>(d[o] | d[o + 1] << 8); };
    auto u32 = [&](size_t o) { return static_cast<size_t>(u16(o) | u16(o + 2) << 16); };
    // ICO header: the type word at offset 2 must be 1 (icon), the count sits at offset 4, and
    // 16-byte entries follow that must all fit in the data.
    size_t count = u16(4);
    if (u16(2) != 1 || 6 + count * 16 > data->size())
        return nullptr;
    for (size_t i = 0; i < count; ++i) {
        // In each entry the width byte 0 stands for 256, the data size is at +8 and the data
        // offset at +12; only the width is compared, and the first matching entry that fits is
        // decoded.
        size_t e = 6 + i * 16;
        int w = d[e] == 0 ? 256 : d[e];
        size_t size = u32(e + 8);
        size_t off = u32(e + 12);
        if (w != want || off + size > data->size())
            continue;
        return DecodeImage(data->subspan(off, size));
    }
    return nullptr;
}

// Without an App the scale is 1.
int AppScale() { return App::Instance() ? App::Instance()->Scale() : 1; }

Translucency AppTranslucency()
{
    return App::Instance() ? WindowAccess::Impl(*App::Instance()).translucency : Translucency::Plain;
}

// SDL window units per layout unit. Under Wayland they are the surface's own units, and its
// buffers carry the scale; elsewhere they are device pixels.
int WindowScale() { return AppTranslucency() == Translucency::Wayland ? 1 : AppScale(); }

// A device pixel coordinate in layout units (rounded down, also left of or above the window).
int ToLayout(int v, int scale) { return v >= 0 ? v / scale : -((-v + scale - 1) / scale); }

// Called by SDL with the HostWindow as data. From the deepest widget under the pointer upward, a
// widget that wants the mouse keeps normal handling and a drag area met before one makes the spot
// draggable, so the desktop moves the window. While disabled, with an overlay open or with no
// tree, nothing is draggable.
SDL_HitTestResult HitTestCallback(SDL_Window*, const SDL_Point* p, void* data)
{
    auto* w = static_cast<HostWindow*>(data);
    if (!w->IsEnabled() || w->CurrentOverlay() || !w->Root())
        return SDL_HITTEST_NORMAL;
    // This can run before the first paint, so the layout is made current here.
    w->EnsureLayout();
    const int s = WindowScale();
    // ToLayout rounds toward minus infinity, so at scale 2 a position of -1 becomes -1 and 5
    // becomes 2.
    for (Widget* t = w->Root()->HitTest(ToLayout(p->x, s), ToLayout(p->y, s)); t; t = t->Parent()) {
        if (t->WantsMouse())
            return SDL_HITTEST_NORMAL;
        if (t->IsDragArea())
            return SDL_HITTEST_DRAGGABLE;
    }
    return SDL_HITTEST_NORMAL;
}

}  // namespace

// No SDL resources exist until Create.
HostWindow::HostWindow(std::string layoutId) : m_layoutId(std::move(layoutId)), m_impl(std::make_unique<WindowImpl>()) {}

HostWindow::~HostWindow()
{
    // Destroy runs while the widget tree still exists, so the focused widget still gets
    // OnFocus(false).
    Destroy();
    m_overlay.reset();
    m_closedOverlay.reset();
    m_root.reset();
}

// Nothing is applied to the window's attributes until the file parses; after that attributes are
// stored as they are read, and any unknown attribute or bad value fails the whole load. m_root is
// replaced only when the whole tree built.
bool HostWindow::LoadLayout(std::string* error)
{
    App* app = App::Instance();
    if (!app)
        return Fail(error, "no application object");
    auto text = app->Resources().FindText(m_layoutId);
    if (!text)
        return Fail(error, "layout \"" + m_layoutId + "\" not found");
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(text->data(), text->size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        return Fail(error, m_layoutId + ": " + parsed.description());
    // Builds a "layout line N: " prefix by counting newlines before the node's byte offset in the
    // resource.
    auto where = [&](const pugi::xml_node& n) {
        ptrdiff_t off = n.offset_debug();
        int line = 1;
        for (ptrdiff_t i = 0; i < off && i < static_cast<ptrdiff_t>(text->size()); ++i)
            line += (*text)[i] == '\n';
        return m_layoutId + " line " + std::to_string(line) + ": ";
    };
    pugi::xml_node top = doc.document_element();
    if (std::string_view(top.name()) != "window")
        return Fail(error, where(top) + "a layout starts with <window>");
    for (pugi::xml_attribute a : top.attributes()) {
        std::string_view n = a.name();
        std::string_view v = a.value();
        bool ok = true;
        if (n == "name") {
            m_windowName = v;
        } else if (n == "title") {
            std::u16string t = ToUtf16(v);
            m_title = app->ResolveText(t);
        } else if (n == "bigIcon") {
            m_bigIcon = v;
        } else if (n == "smallIcon") {
            m_smallIcon = v;
        } else if (n == "size") {
            auto s = Ints(v);
            ok = s.size() == 2 && s[0] > 0 && s[1] > 0;
            if (ok)
                m_size = {s[0], s[1]};
        } else if (n == "resizable") {
            // Only fixed-size windows are accepted, and margin is checked for four numbers but not
            // kept.
            ok = v == "0";  // fixed-size windows only
        } else if (n == "margin") {
            auto m = Ints(v);
            ok = m.size() == 4;  // resize margins; inert while not resizable
        } else if (n == "wndType") {
            ok = v == "appMain" || v == "normal";
            // An appMain window makes App::Quit(1) run when it is destroyed.
            m_appMain = v == "appMain";
        } else if (n == "translucent") {
            ok = v == "0" || v == "1";
            m_translucent = v == "1";
        } else if (n == "appWnd" || n == "cacheRender") {
            ok = v == "0" || v == "1";
        } else if (n == "toolwindow") {
            ok = v == "0" || v == "1";
            m_toolWindow = v == "1";
        } else {
            return Fail(error, where(top) + "unknown window attribute \"" + std::string(n) + "\"");
        }
        if (!ok)
            return Fail(error, where(top) + "bad value \"" + std::string(v) + "\" of \"" + std::string(n) + "\"");
    }
    if (m_size.width <= 0)
        return Fail(error, where(top) + "the window needs a size");
    // Skins are per window; FindSkin falls back to App's global table for names not defined here.
    m_skins = std::make_unique<SkinTable>();
    pugi::xml_node rootNode;
    for (pugi::xml_node n : top.children()) {
        std::string_view tag = n.name();
        if (tag == "skin") {
            std::string why;
            if (!m_skins->Load(n, &why))
                return Fail(error, where(n) + why);
        } else if (tag == "root" && !rootNode) {
            rootNode = n;
        } else {
            return Fail(error, where(n) + "unexpected <" + std::string(tag) + ">");
        }
    }
    if (!rootNode)
        return Fail(error, m_layoutId + ": no <root>");

    // Recursive: attributes go first through SetAttribute, then children are built depth first.
    // Unknown attributes and bad values get different messages, and the widget is named in both.
    std::function<bool(Widget&, const pugi::xml_node&)> build = [&](Widget& w, const pugi::xml_node& node) {
        for (pugi::xml_attribute a : node.attributes()) {
            auto r = w.SetAttribute(a.name(), a.value());
            if (r == Widget::AttrResult::Unknown)
                return Fail(error, where(node) + "<" + node.name() + "> has no attribute \"" + a.name() + "\"");
            if (r == Widget::AttrResult::Bad)
                return Fail(error, where(node) + "bad value \"" + a.value() + "\" of \"" + a.name() + "\" on <" +
                                       node.name() + ">");
        }
        // A layout "id" attribute wins; a named widget without one takes its id from App's table,
        // which may also be 0.
        if (w.m_id == 0 && !w.m_name.empty())
            w.m_id = app->NamedIdOf(w.m_name);
        for (pugi::xml_node c : node.children()) {
            if (c.type() != pugi::node_element)
                continue;
            std::string_view tag = c.name();
            bool isPage = tag == "page";
            bool inTab = w.Kind() == "tabctrl";
            auto child = MakeWidget(tag);
            if (!child)
                return Fail(error, where(c) + "unknown widget <" + std::string(tag) + ">");
            // page must sit directly in tabctrl and tabctrl holds only pages: isPage and inTab
            // have to agree.
            if (!w.AcceptsChildren() || isPage != inTab)
                return Fail(error, where(c) + "<" + std::string(tag) + "> cannot sit in <" + node.name() + ">");
            // The child is attached before its attributes are set, so they can already reach the
            // window and parent; it joins the parent only after its subtree built, and is freed on
            // failure.
            child->Attach(this, &w);
            if (!build(*child, c))
                return false;
            w.AddChild(std::move(child));
        }
        return true;
    };
    auto root = std::make_unique<Container>("root");
    root->Attach(this, nullptr);
    if (!build(*root, rootNode))
        return false;
    m_root = std::move(root);
    m_layoutDirty = true;
    return true;
}

// Returns true at once when already created. Otherwise the old tree and every pointer into it are
// dropped before the layout is read again.
bool HostWindow::Create(HostWindow* parent, std::string* error)
{
    if (IsCreated())
        return true;
    App* app = App::Instance();
    m_overlay.reset();
    m_hover = m_capture = m_focus = nullptr;
    m_root.reset();
    if (!LoadLayout(error))
        return false;
    Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS;
    if (m_toolWindow)
        flags |= SDL_WINDOW_UTILITY | SDL_WINDOW_SKIP_TASKBAR;
    // The window is sized in window units and the surface in device pixels: under Wayland at scale
    // 2, a 400x300 layout gives a 400x300 window and an 800x600 surface; elsewhere both are
    // 800x600.
    const int scale = AppScale();
    m_impl->window.reset(SDL_CreateWindow(ToUtf8(m_title).c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                          m_size.width * WindowScale(), m_size.height * WindowScale(), flags));
    if (!m_impl->window)
        return Fail(error, std::string("the window cannot be created: ") + SDL_GetError());
    m_impl->surface.reset(SDL_CreateRGBSurfaceWithFormat(0, m_size.width * scale, m_size.height * scale, 32,
                                                         SDL_PIXELFORMAT_ARGB8888));
    if (m_impl->surface)
        m_impl->renderer.reset(SDL_CreateSoftwareRenderer(m_impl->surface.get()));
    // Any failure to make the surface or renderer resets the SDL window too, so IsCreated stays
    // false.
    if (!m_impl->renderer) {
        std::string why = SDL_GetError();
        m_impl->Reset();
        return Fail(error, "the window cannot be drawn: " + why);
    }
    m_impl->canvas = std::make_unique<Canvas>(m_impl->renderer.get(), scale);
    if (!m_bigIcon.empty())
        if (SurfacePtr icon = LoadIcon(m_bigIcon))
            SDL_SetWindowIcon(m_impl->window.get(), icon.get());
    // The hit test holds this pointer, so the SDL window must go before the HostWindow, which
    // Destroy and Reset make sure of.
    SDL_SetWindowHitTest(m_impl->window.get(), HitTestCallback, this);  // unsupported drivers: manual drag
    if (parent && parent->IsCreated())
        SDL_SetWindowModalFor(m_impl->window.get(), parent->m_impl->window.get());
    m_enabled = true;
    m_handle = app->RegisterWindow(this);
    m_layoutDirty = m_dirty = true;
    // OnInit runs last, with the window registered and the tree loaded but not yet shown.
    OnInit();
    return true;
}

void HostWindow::Destroy()
{
    if (!IsCreated())
        return;
    App* app = App::Instance();
    // Focus is cleared first, so the focused widget's OnFocus(false) runs while the window still
    // exists. The overlay is parked rather than freed, because its handler may still be on the
    // stack.
    SetFocus(nullptr);
    m_closedOverlay = std::move(m_overlay);
    m_hover = m_capture = nullptr;
    m_dragging = false;
    if (app)
        app->UnregisterWindow(this);
    m_handle = 0;
    m_shown = false;
    OnDestroy();
    m_impl->Reset();
    if (m_appMain && app)
        app->Quit(1);
}

// On the first show Paint runs before m_shown is set, so it draws (and shapes) without presenting;
// m_dirty then gets a presenting paint from the loop.
void HostWindow::Show()
{
    if (!IsCreated())
        return;
    if (!m_shown)
        Paint();  // a shaped window gets its shape before it is mapped
    SDL_ShowWindow(m_impl->window.get());
    m_shown = true;
    m_dirty = true;
}

void HostWindow::Hide()
{
    if (!IsCreated())
        return;
    SDL_HideWindow(m_impl->window.get());
    m_shown = false;
}

void HostWindow::CenterWindow()
{
    if (!IsCreated())
        return;
    // A failed display lookup (negative) falls back to display 0, and the window stays where it is
    // when the usable bounds cannot be read.
    int display = std::max(SDL_GetWindowDisplayIndex(m_impl->window.get()), 0);
    SDL_Rect area;
    if (SDL_GetDisplayUsableBounds(display, &area) != 0)
        return;
    const Size device = SurfaceSize();
    SDL_SetWindowPosition(m_impl->window.get(), area.x + (area.w - device.width) / 2,
                          area.y + (area.h - device.height) / 2);
}

// Both outputs are 0 when the window is not created.
void HostWindow::GetPosition(int* x, int* y) const
{
    *x = *y = 0;
    if (IsCreated())
        SDL_GetWindowPosition(m_impl->window.get(), x, y);
}

void HostWindow::Minimize()
{
    if (IsCreated())
        SDL_MinimizeWindow(m_impl->window.get());
}

bool HostWindow::IsMinimized() const
{
    return IsCreated() && (SDL_GetWindowFlags(m_impl->window.get()) & SDL_WINDOW_MINIMIZED) != 0;
}

// Disabling clears hover, pressed state and a manual drag and closes the overlay; calling it with
// the current state does nothing.
void HostWindow::Enable(bool enable)
{
    if (m_enabled == enable)
        return;
    m_enabled = enable;
    if (!enable) {
        if (m_hover)
            m_hover->SetHover(false);
        if (m_capture)
            m_capture->SetPressed(false);
        m_hover = m_capture = nullptr;
        m_dragging = false;
        m_closedOverlay = std::move(m_overlay);
    }
    m_dirty = true;
}

// The title is kept before Create and applied to the SDL window then.
void HostWindow::SetTitle(std::u16string title)
{
    m_title = std::move(title);
    if (IsCreated())
        SDL_SetWindowTitle(m_impl->window.get(), ToUtf8(m_title).c_str());
}

Widget* HostWindow::FindByName(std::string_view name) const
{
    if (!m_root || name.empty())
        return nullptr;
    return m_root->FindChild(name);
}

// Id 0 never matches.
Widget* HostWindow::FindById(int id) const { return m_root && id != 0 ? m_root->FindChildById(id) : nullptr; }

// One handler per widget name; connecting a name again replaces the earlier one.
void HostWindow::Connect(std::string_view name, std::function<void()> fn) { m_connections[std::string(name)] = std::move(fn); }

// Timers are only started on a created window, while KillTimer always forwards to App.
void HostWindow::SetTimer(int id, int periodMs)
{
    if (IsCreated())
        App::Instance()->SetTimer(this, id, periodMs);
}

void HostWindow::KillTimer(int id)
{
    if (App* app = App::Instance())
        app->KillTimer(this, id);
}

const Skin* HostWindow::FindSkin(std::string_view name) const
{
    if (m_skins)
        if (const Skin* s = m_skins->Find(name))
            return s;
    return App::Instance() ? App::Instance()->GlobalSkin(name) : nullptr;
}

// The root gets the full layout size and lays out its children; the next paint is then marked as
// needed.
void HostWindow::EnsureLayout()
{
    if (!m_layoutDirty || !m_root)
        return;
    m_layoutDirty = false;
    m_root->SetRectInternal({0, 0, m_size.width, m_size.height});
    m_root->LayoutChildren();
    m_dirty = true;
}

void HostWindow::Paint()
{
    if (!IsCreated() || !m_impl->renderer)
        return;
    EnsureLayout();
    SDL_Renderer* r = m_impl->renderer.get();
    // Clears to transparent black with blending off so every pixel's alpha really becomes 0; the
    // tree is drawn first and the overlay on top of it.
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(r, 0, 0, 0, 0);
    SDL_RenderSetClipRect(r, nullptr);
    SDL_RenderClear(r);
    if (m_root)
        m_root->PaintTree(*m_impl->canvas);
    if (m_overlay)
        m_overlay->Paint(*m_impl->canvas);
    SDL_RenderFlush(r);
    m_dirty = false;
    SDL_Surface* drawn = m_impl->surface.get();
    // In shape mode the X shape is rebuilt from the opaque pixels on every paint, shown or not.
    if (m_translucent && AppTranslucency() == Translucency::Shape)
        ShapeToOpaquePixels(m_impl->window.get(), drawn, m_impl->shapeMask);
    if (!m_shown)
        return;
    if (AppTranslucency() == Translucency::Wayland) {
        // SDL's own window surface would draw through GL and drop the alpha; there is no other.
        std::string why = "out of shared memory";
        if (!m_impl->wayland)
            m_impl->wayland = WaylandSurface::For(m_impl->window.get(), &why);
        const bool shown = m_impl->wayland && m_impl->wayland->Present(drawn, AppScale(), !m_translucent);
        if (!shown && !m_impl->waylandReported)
            SDL_Log("the window cannot be shown on this Wayland display: %s", why.c_str());
        // Logged once per run of failures: a success clears the flag, so a later failure is logged
        // again.
        m_impl->waylandReported = !shown;
        return;
    }
    // The drawing is premultiplied ARGB, which is what a 32-bit ARGB window takes; other window
    // surfaces keep the colour bytes only.
    SDL_Surface* ws = SDL_GetWindowSurface(m_impl->window.get());
    if (!ws)
        return;
    // Blending off so the blit copies pixels, alpha included, instead of mixing them with the old
    // window contents.
    SDL_SetSurfaceBlendMode(drawn, SDL_BLENDMODE_NONE);
    SDL_BlitSurface(drawn, nullptr, ws, nullptr);
    if (!m_translucent && ws->format->Amask != 0 && ws->format->BytesPerPixel == 4) {
        // An opaque window on an ARGB visual: what the layout left transparent shows black.
        for (int y = 0; y < ws->h; ++y) {
            auto* row = reinterpret_cast<Uint32*>(static_cast<std::uint8_t*>(ws->pixels) + y * ws->pitch);
            for (int x = 0; x < ws->w; ++x)
                row[x] |= ws->format->Amask;
        }
    }
    SDL_UpdateWindowSurface(m_impl->window.get());
}

namespace {

// The surface holds colours premultiplied by alpha (blending over transparency); images
// want them straight.
Color Straight(Uint32 px)
{
    // Premultiplied values are divided by alpha with rounding and capped at 255: channel 64 at
    // alpha 128 gives (64*255 + 64) / 128 = 128.
    Color c{static_cast<std::uint8_t>(px >> 16), static_cast<std::uint8_t>(px >> 8), static_cast<std::uint8_t>(px),
            static_cast<std::uint8_t>(px >> 24)};
    if (c.a == 0)
        return Color{0, 0, 0, 0};
    auto un = [&](std::uint8_t v) { return static_cast<std::uint8_t>(std::min(255, (v * 255 + c.a / 2) / c.a)); };
    return Color{un(c.r), un(c.g), un(c.b), c.a};
}

}  // namespace

// Always paints first, so the file shows the current state; it is written with straight alpha.
// False when not created, when the copy cannot be made or when saving fails.
bool HostWindow::SaveScreenshot(const std::string& path)
{
    if (!IsCreated())
        return false;
    Paint();
    SDL_Surface* src = m_impl->surface.get();
    SurfacePtr copy(SDL_CreateRGBSurfaceWithFormat(0, src->w, src->h, 32, SDL_PIXELFORMAT_ARGB8888));
    if (!copy)
        return false;
    for (int y = 0; y < src->h; ++y) {
        auto* in = reinterpret_cast<const Uint32*>(static_cast<const std::uint8_t*>(src->pixels) + y * src->pitch);
        auto* out = reinterpret_cast<Uint32*>(static_cast<std::uint8_t*>(copy->pixels) + y * copy->pitch);
        for (int x = 0; x < src->w; ++x) {
            Color c = Straight(in[x]);
            out[x] = static_cast<Uint32>(c.a) << 24 | static_cast<Uint32>(c.r) << 16 | static_cast<Uint32>(c.g) << 8 | c.b;
        }
    }
    return IMG_SavePNG(copy.get(), path.c_str()) == 0;
}

// Layout units to device pixels: at scale 2, (10, 5) reads device pixel (20, 10).
Color HostWindow::PixelAt(int x, int y)
{
    const int s = AppScale();
    return DevicePixelAt(x * s, y * s);
}

// Outside the surface, or before Create, the result is transparent black; a pending layout or
// paint is done first so the read matches the current state. ARGB8888 is 4 bytes per pixel.
Color HostWindow::DevicePixelAt(int x, int y)
{
    const Size device = SurfaceSize();
    if (!IsCreated() || x < 0 || y < 0 || x >= device.width || y >= device.height)
        return Color{0, 0, 0, 0};
    if (m_dirty || m_layoutDirty)
        Paint();
    SDL_Surface* s = m_impl->surface.get();
    return Straight(*reinterpret_cast<const Uint32*>(static_cast<const std::uint8_t*>(s->pixels) + y * s->pitch + x * 4));
}

Size HostWindow::SurfaceSize() const
{
    if (!IsCreated() || !m_impl->surface)
        return Size{};
    return Size{m_impl->surface->w, m_impl->surface->h};
}

unsigned long HostWindow::X11WindowId() const { return IsCreated() ? X11WindowOf(m_impl->window.get()) : 0; }

// The window is disabled while a worker thread runs work and a nested loop keeps other windows
// live. The loop ends when work is done or the window is destroyed; cancel is then set and the
// join waits for work to return, which keeps the locals it uses by reference alive.
void HostWindow::RunModalWork(const std::function<void(const std::atomic<bool>& cancel)>& work)
{
    App* app = App::Instance();
    if (!app || !IsCreated())
        return;
    const bool wasEnabled = IsEnabled();
    Enable(false);
    std::atomic<bool> done{false};
    std::atomic<bool> cancel{false};
    std::thread worker([&] {
        work(cancel);
        done = true;
        // Posting an empty task wakes a loop that waits for events, so it sees done at once.
        app->PostTask([] {});  // wakes the loop at once
    });
    app->RunUntil([&] { return done.load() || !IsCreated(); });
    cancel = true;
    worker.join();
    // Clicks and keys that arrived while the work ran are dropped, not run now.
    SDL_PumpEvents();
    // This range of SDL event types covers key, text-input and mouse events.
    SDL_FlushEvents(SDL_KEYDOWN, SDL_MOUSEWHEEL);
    // A window that was disabled before stays disabled.
    if (wasEnabled && IsCreated())
        Enable(true);
}

std::uint32_t HostWindow::SdlWindowId() const
{
    return m_impl && m_impl->window ? SDL_GetWindowID(m_impl->window.get()) : 0;
}

// A connected handler and the virtual OnCommand both run, in that order.
void HostWindow::FireCommand(Widget& w)
{
    auto it = m_connections.find(w.Name());
    if (it != m_connections.end() && it->second) {
        // A copy: the handler may replace its own connection.
        auto fn = it->second;
        fn();
    }
    OnCommand(w);
}

void HostWindow::FireEditChange(Edit& e) { OnEditChange(e); }

// m_focus changes before the callbacks, so both see the new focus; the old widget hears first.
void HostWindow::SetFocus(Widget* w)
{
    if (w == m_focus)
        return;
    Widget* old = m_focus;
    m_focus = w;
    if (old)
        old->OnFocus(false);
    if (w)
        w->OnFocus(true);
}

// Clears every pointer to a widget that is going away, so none is left dangling.
void HostWindow::WidgetGone(Widget* w)
{
    if (m_hover == w)
        m_hover = nullptr;
    if (m_capture == w)
        m_capture = nullptr;
    if (m_focus == w)
        m_focus = nullptr;
}

// The previous overlay is parked, freeing any overlay parked before it.
void HostWindow::OpenOverlay(std::unique_ptr<Overlay> overlay)
{
    m_closedOverlay = std::move(m_overlay);
    m_overlay = std::move(overlay);
    m_dirty = true;
}

void HostWindow::CloseOverlay()
{
    m_closedOverlay = std::move(m_overlay);
    m_dirty = true;
}

void HostWindow::ApplyCursor(Widget* w)
{
    if (!App::Instance())
        return;
    // No widget or a disabled one gets the arrow cursor.
    const char* name = w && w->IsEnabled() ? w->CursorName() : "arrow";
    App::Instance()->Impl().SetCursor(name);
}

// The target is the nearest widget under the point, or an ancestor, that wants the mouse; hover
// flags and the cursor change only when that target changes.
void HostWindow::UpdateHover(int x, int y)
{
    Widget* target = m_root ? m_root->HitTest(x, y) : nullptr;
    while (target && !target->WantsMouse())
        target = target->Parent();
    if (target == m_hover)
        return;
    if (m_hover)
        m_hover->SetHover(false);
    m_hover = target;
    if (m_hover)
        m_hover->SetHover(true);
    ApplyCursor(m_hover);
}

// Manual drag: the pointer keeps its place in the window as the window follows it, so the offset
// is measured from the press point. A press at (10, 10) moved to (15, 12) at window scale 2 moves
// the window by (10, 4).
void HostWindow::DragTo(int x, int y)
{
    int wx = 0;
    int wy = 0;
    SDL_GetWindowPosition(m_impl->window.get(), &wx, &wy);
    const int s = WindowScale();
    SDL_SetWindowPosition(m_impl->window.get(), wx + (x - m_dragX) * s, wy + (y - m_dragY) * s);
}

void HostWindow::HandleEvent(const void* raw)
{
    const SDL_Event& ev = *static_cast<const SDL_Event*>(raw);
    // Frees the overlay closed during the previous event, now that no handler of it is running.
    m_closedOverlay.reset();
    if (!IsCreated())
        return;
    // Window events are handled even while disabled, and do not go through the input checks below.
    if (ev.type == SDL_WINDOWEVENT) {
        switch (ev.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            OnCloseRequest();
            break;
        case SDL_WINDOWEVENT_LEAVE:
            if (m_hover)
                m_hover->SetHover(false);
            m_hover = nullptr;
            break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
            m_dirty = true;
            break;
        default:
            break;
        }
        return;
    }
    if (!m_enabled)
        return;  // a disabled window takes no input
    EnsureLayout();
    const int s = WindowScale();
    switch (ev.type) {
    // Motion goes to the first of: overlay, manual drag, captured widget, or the widget under the
    // pointer after hover is updated.
    case SDL_MOUSEMOTION: {
        MouseEvent me{MouseEvent::Type::Move, ToLayout(ev.motion.x, s), ToLayout(ev.motion.y, s), 0};
        if (m_overlay) {
            if (!m_overlay->OnMouse(me))
                CloseOverlay();
        } else if (m_dragging) {
            DragTo(me.x, me.y);
        } else if (m_capture) {
            m_capture->OnMouse(me);
        } else {
            UpdateHover(me.x, me.y);
            if (m_hover)
                m_hover->OnMouse(me);
        }
        break;
    }
    case SDL_MOUSEBUTTONDOWN: {
        MouseEvent me{MouseEvent::Type::Down, ToLayout(ev.button.x, s), ToLayout(ev.button.y, s), ev.button.button};
        // With an overlay open the press goes only to it; a press it rejects closes it and reaches
        // nothing else.
        if (m_overlay) {
            if (!m_overlay->OnMouse(me))
                CloseOverlay();
            break;
        }
        Widget* target = m_root ? m_root->HitTest(me.x, me.y) : nullptr;
        // Climbs to the nearest widget that wants the mouse or is a drag area, whichever comes
        // first.
        while (target && !target->WantsMouse() && !target->IsDragArea())
            target = target->Parent();
        if (target && target->WantsMouse()) {
            if (!target->IsEnabled())
                break;  // a disabled widget swallows the press
            // SetFocus runs focus callbacks that may destroy the window, hence the check before
            // capturing.
            SetFocus(target->WantsFocus() ? target : nullptr);
            if (!IsCreated())
                break;
            // The pressed widget takes all motion and the release until the button goes up.
            m_capture = target;
            target->OnMouse(me);
        } else {
            SetFocus(nullptr);
            // A press outside any mouse widget clears focus; with button 1 on a drag area it
            // starts a manual drag.
            if (target && me.button == 1) {
                m_dragging = true;
                m_dragX = me.x;
                m_dragY = me.y;
            }
        }
        break;
    }
    case SDL_MOUSEBUTTONUP: {
        MouseEvent me{MouseEvent::Type::Up, ToLayout(ev.button.x, s), ToLayout(ev.button.y, s), ev.button.button};
        if (m_overlay) {
            if (!m_overlay->OnMouse(me))
                CloseOverlay();
            break;
        }
        m_dragging = false;
        // Capture is cleared before the widget's handler runs; hover, not tracked during capture,
        // is then recomputed unless the handler destroyed or disabled the window.
        if (Widget* c = m_capture) {
            m_capture = nullptr;
            c->OnMouse(me);
        }
        if (IsCreated() && m_enabled)
            UpdateHover(me.x, me.y);
        break;
    }
    case SDL_KEYDOWN: {
        KeyEvent ke{static_cast<int>(ev.key.keysym.sym), ev.key.keysym.mod};
        if (m_overlay) {
            if (!m_overlay->OnKey(ke))
                CloseOverlay();
            break;
        }
        // The focused widget sees keys first; only keys it does not take reach the window's OnKey.
        if (m_focus && m_focus->IsEnabled() && m_focus->OnKey(ke))
            break;
        OnKey(ke);
        break;
    }
    case SDL_TEXTINPUT:
        if (!m_overlay && m_focus && m_focus->IsEnabled())
            m_focus->OnTextInput(ev.text.text);
        break;
    default:
        break;
    }
}

// ---- HostDialog

int HostDialog::DoModal(HostWindow* parent)
{
    // The parent is disabled only when it was enabled, and only then re-enabled afterwards.
    App* app = App::Instance();
    bool disabledParent = false;
    if (parent && parent->IsCreated() && parent->IsEnabled()) {
        parent->Enable(false);
        disabledParent = true;
    }
    m_ended = false;
    m_result = 0;
    // A dialog that cannot be created returns 0.
    if (!app || !Create(parent, nullptr)) {
        if (disabledParent)
            parent->Enable(true);
        return 0;
    }
    if (parent && parent->IsCreated()) {
        int px = 0;
        int py = 0;
        parent->GetPosition(&px, &py);
        // Screen positions are device pixels.
        SDL_SetWindowPosition(SDL_GetWindowFromID(WindowAccess::SdlWindowId(*this)),
                              px + (parent->SurfaceSize().width - SurfaceSize().width) / 2,
                              py + (parent->SurfaceSize().height - SurfaceSize().height) / 2);
    } else {
        CenterWindow();
    }
    m_running = true;
    // EndDialog may already have run from OnInit, in which case the dialog is never shown.
    if (!m_ended)
        Show();
    // Nested loop until EndDialog or until the window is destroyed some other way.
    app->RunUntil([this] { return m_ended || !IsCreated(); });
    m_running = false;
    Hide();
    // The parent is re-enabled and raised before the dialog is destroyed.
    if (disabledParent && parent->IsCreated())
        parent->Enable(true);
    if (parent && parent->IsCreated())
        SDL_RaiseWindow(SDL_GetWindowFromID(WindowAccess::SdlWindowId(*parent)));
    Destroy();
    // 2 when the dialog window went away without EndDialog.
    return m_ended ? m_result : 2;
}

// The first result wins; later calls are ignored.
void HostDialog::EndDialog(int result)
{
    if (m_ended)
        return;
    m_ended = true;
    m_result = result;
}

void HostDialog::OnCommand(Widget& w)
{
    // Widgets with id 1 or 2 end the dialog with their id as the result.
    if (w.Id() == 1 || w.Id() == 2)
        EndDialog(w.Id());
}

void HostDialog::OnKey(const KeyEvent& e)
{
    // Enter gives id 1 and Escape id 2. The matching widget must be shown and enabled, and the
    // command goes through FireCommand, so its connection and OnCommand both run.
    int id = e.key == SDLK_RETURN || e.key == SDLK_KP_ENTER ? 1 : e.key == SDLK_ESCAPE ? 2 : 0;
    if (id == 0)
        return;
    Widget* w = FindById(id);
    if (w && w->IsShownOnScreen() && w->IsEnabled())
        WindowAccess::FireCommand(*this, *w);
}

}  // namespace kit
