/*
 * Application object of the kit on top of SDL. It starts SDL and the image and font libraries,
 * loads a UI definition (font, strings, colours, skins) from resources, caches fonts, cursors and
 * images, and runs the event loop. Windows register for a handle; messages and tasks travel as one
 * registered SDL user event whose heap payload the dispatcher frees, and timers are checked around
 * each batch of events. Init must succeed before fonts, posts or Step are used, and the
 * constructor makes the last App built reachable through a global pointer.
 */
#include "kit/app.h"

#include <SDL_image.h>
#include <fontconfig/fontconfig.h>
#include <pugixml.hpp>

#include <algorithm>

#include "kit/internal.h"
#include "kit/translucency.h"

namespace kit {

namespace {

// Set by the App constructor and cleared by its destructor; KitImpl and App::Instance read it.
App* g_app = nullptr;

// What a posted SDL user event carries; freed by whoever takes it off the queue.
struct Posted {
    // Zero for a task; a message is only delivered if this handle is still live when it is taken
    // off the queue.
    WindowHandle target = 0;
    Message msg;
    // When set, the entry is a task and target and msg are ignored.
    std::function<void()> task;
};

// Always false, so a caller can return Fail(...) directly; error may be null.
bool Fail(std::string* error, std::string why)
{
    if (error)
        *error = std::move(why);
    return false;
}

}  // namespace

AppImpl& KitImpl() { return WindowAccess::Impl(*g_app); }

// Asks fontconfig for a font that covers lang, first under the named family and then under any
// family. The result is accepted only when it has a file path, lists lang, and, on the first try,
// has a family equal to the requested one, ignoring case.
bool FindFontFile(const std::string& family, const std::string& lang, std::string* file, int* index,
                  std::string* error)
{
    if (!FcInit())
        return Fail(error, "fontconfig could not be initialised");
    auto match = [&](const std::string& pattern, bool needFamily) -> bool {
        FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
        if (!pat)
            return false;
        // Config and default substitutions fill in the pattern before matching, as FcFontMatch
        // expects.
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult result = FcResultNoMatch;
        FcPattern* found = FcFontMatch(nullptr, pat, &result);
        FcPatternDestroy(pat);
        if (!found)
            return false;
        bool ok = true;
        FcChar8* path = nullptr;
        int idx = 0;
        FcLangSet* langs = nullptr;
        if (FcPatternGetString(found, FC_FILE, 0, &path) != FcResultMatch)
            ok = false;
        // A font without an index entry is taken as face 0 of its file.
        if (FcPatternGetInteger(found, FC_INDEX, 0, &idx) != FcResultMatch)
            idx = 0;
        if (ok && (FcPatternGetLangSet(found, FC_LANG, 0, &langs) != FcResultMatch ||
                   FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>(lang.c_str())) == FcLangDifferentLang))
            ok = false;
        if (ok && needFamily) {
            FcChar8* fam = nullptr;
            ok = FcPatternGetString(found, FC_FAMILY, 0, &fam) == FcResultMatch &&
                 EqualsNoCase(reinterpret_cast<const char*>(fam), family);
        }
        if (ok) {
            *file = reinterpret_cast<const char*>(path);
            *index = idx;
        }
        FcPatternDestroy(found);
        return ok;
    };
    // An empty family skips the family try; for example, family "X" with lang "zh-cn" first tries
    // "X:lang=zh-cn".
    if (!family.empty() && match(family + ":lang=" + lang, true))
        return true;
    if (match(":lang=" + lang, false))
        return true;
    return Fail(error, "no font for the language \"" + lang + "\" found (fontconfig pattern \":lang=" + lang +
                           "\"); install a font such as fonts-wqy-microhei");
}

// Fonts are cached by (size, style); for example, fontSize 14 with adding -20 gives size max(1,
// -6) = 1, so the size is always at least 1. Null comes back when the file cannot be opened at
// that size.
TTF_Font* AppImpl::Font(const FontSpec& spec)
{
    int size = std::max(1, fontSize + spec.adding);
    int style = (spec.bold ? TTF_STYLE_BOLD : 0) | (spec.italic ? TTF_STYLE_ITALIC : 0) |
                (spec.underline ? TTF_STYLE_UNDERLINE : 0);
    auto key = std::make_tuple(size, style);
    auto it = fonts.find(key);
    if (it != fonts.end())
        return it->second.get();
    FontPtr f(TTF_OpenFontIndex(fontFile.c_str(), size, fontIndex));
    if (!f)
        return nullptr;
    TTF_SetFontStyle(f.get(), style);
    TTF_Font* raw = f.get();
    fonts.emplace(key, std::move(f));
    // A reverse map from pointer to key, so ScaledFont can reopen the same face at the desktop
    // scale.
    fontKeys.emplace(raw, key);
    return raw;
}

// With scale 2, a size-14 bold font is reopened at 28 and cached by the same key. An unknown
// pointer, scale 1 or a failed open return the font unchanged.
TTF_Font* AppImpl::ScaledFont(TTF_Font* font)
{
    auto k = fontKeys.find(font);
    if (scale == 1 || k == fontKeys.end())
        return font;
    auto it = scaledFonts.find(k->second);
    if (it != scaledFonts.end())
        return it->second.get();
    const auto [size, style] = k->second;
    FontPtr f(TTF_OpenFontIndex(fontFile.c_str(), size * scale, fontIndex));
    if (!f)
        return font;
    TTF_SetFontStyle(f.get(), style);
    TTF_Font* raw = f.get();
    scaledFonts.emplace(k->second, std::move(f));
    return raw;
}

// Cursors are cached by name: "hand" and "ibeam" map to system cursors, and any other name gives
// the arrow. A failed creation is cached as null and never set.
void AppImpl::SetCursor(const char* name)
{
    auto it = cursors.find(name);
    if (it == cursors.end()) {
        SDL_SystemCursor id = SDL_SYSTEM_CURSOR_ARROW;
        if (std::string_view(name) == "hand")
            id = SDL_SYSTEM_CURSOR_HAND;
        else if (std::string_view(name) == "ibeam")
            id = SDL_SYSTEM_CURSOR_IBEAM;
        it = cursors.emplace(name, CursorPtr(SDL_CreateSystemCursor(id))).first;
    }
    if (it->second)
        SDL_SetCursor(it->second.get());
}

App::App() : m_impl(std::make_unique<AppImpl>()) { g_app = this; }

// Queued payloads are deleted first, then fonts and other resources are released, while their
// libraries are still running, before TTF_Quit and SDL_Quit.
App::~App()
{
    // Free what is still queued so posted payloads are released.
    if (m_impl->sdlStarted && m_impl->postedEvent) {
        SDL_Event ev;
        while (SDL_PeepEvents(&ev, 1, SDL_GETEVENT, m_impl->postedEvent, m_impl->postedEvent) > 0)
            delete static_cast<Posted*>(ev.user.data1);
    }
    m_impl->scaledFonts.clear();
    m_impl->fontKeys.clear();
    m_impl->fonts.clear();
    m_impl->cursors.clear();
    m_impl->images.clear();
    m_impl->skins.reset();
    if (m_impl->ttfStarted)
        TTF_Quit();
    if (m_impl->sdlStarted) {
        IMG_Quit();
        SDL_Quit();
    }
    if (g_app == this)
        g_app = nullptr;
}

App* App::Instance() { return g_app; }

// A second call after SDL started returns true at once.
bool App::Init(std::string* error)
{
    if (m_impl->sdlStarted)
        return true;
    // Hints are set before SDL_Init so the video driver sees them.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    // Every window is borderless: no decoration library (and its toolkit) under Wayland.
    SDL_SetHint(SDL_HINT_VIDEO_WAYLAND_ALLOW_LIBDECOR, "0");
    // Translucency and scale are judged before SDL opens the display; the driver it picks can
    // change translucency below.
    SurviveX11Errors();
    m_impl->translucency = PrepareTranslucency();
    m_impl->scale = DesktopScale();
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
        return Fail(error, std::string("the display could not be opened: ") + SDL_GetError());
    m_impl->sdlStarted = true;
    const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if (driver == "wayland") {
        m_impl->translucency = Translucency::Wayland;
        // The kit fills the windows' surfaces itself (WaylandSurface): no opaque region that
        // would hide the desktop behind the transparent pixels.
        SDL_SetHint(SDL_HINT_VIDEO_EGL_ALLOW_TRANSPARENCY, "1");
    } else if (driver != "x11") {
        // Any driver other than wayland or x11 gets plain windows.
        m_impl->translucency = Translucency::Plain;
    }
    // The kit draws in software into its own surface; a window surface backed by a GL texture
    // would load a GL driver (tens of megabytes) to show a static picture.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // One event type carries all posted messages and tasks; SDL returns (Uint32)-1 when none are
    // left.
    m_impl->postedEvent = SDL_RegisterEvents(1);
    if (m_impl->postedEvent == static_cast<std::uint32_t>(-1))
        return Fail(error, "no SDL user event left");
    if ((IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) == 0)
        return Fail(error, std::string("PNG images cannot be decoded: ") + IMG_GetError());
    if (TTF_Init() != 0)
        return Fail(error, std::string("the font engine could not start: ") + TTF_GetError());
    m_impl->ttfStarted = true;
    if (!FindFontFile(m_impl->fontFace, "zh-cn", &m_impl->fontFile, &m_impl->fontIndex, error))
        return false;
    // Opening the default spec checks that the found file really loads and caches the base font.
    if (!m_impl->Font(FontSpec{}))
        return Fail(error, "the font file " + m_impl->fontFile + " cannot be opened: " + TTF_GetError());
    return true;
}

void App::AddResources(std::span<const ResourceEntry> entries) { m_impl->resources.Add(entries); }

const ResourceSet& App::Resources() const { return m_impl->resources; }

// The table is copied; sorted=true skips sorting, and NamedIdOf's binary search needs the names in
// ascending order.
void App::SetNamedIds(std::span<const NamedId> table, bool sorted)
{
    m_impl->namedIds.clear();
    for (const NamedId& e : table)
        m_impl->namedIds.emplace_back(e.name, e.id);
    if (!sorted)
        std::sort(m_impl->namedIds.begin(), m_impl->namedIds.end());
}

// Binary search by name; 0 when the name is absent.
int App::NamedIdOf(std::string_view name) const
{
    auto& ids = m_impl->namedIds;
    auto it = std::lower_bound(ids.begin(), ids.end(), name,
                               [](const std::pair<std::string, int>& e, std::string_view n) { return e.first < n; });
    return it != ids.end() && it->first == name ? it->second : 0;
}

namespace {

// The resource text is parsed as UTF-8; a failure reports pugixml's description and byte offset.
bool ParseXml(const ResourceSet& res, std::string_view id, pugi::xml_document& doc, std::string* error)
{
    auto text = res.FindText(id);
    if (!text)
        return Fail(error, "resource \"" + std::string(id) + "\" not found");
    auto r = doc.load_buffer(text->data(), text->size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r)
        return Fail(error, "resource \"" + std::string(id) + "\": " + r.description() + " at byte " +
                               std::to_string(r.offset));
    return true;
}

}  // namespace

// Children of <uidef> are applied in document order, so a later entry overrides an earlier one
// with the same name; any unknown element or font attribute fails the whole load, leaving what was
// applied before it in place.
bool App::LoadUiDef(std::string_view id, std::string* error)
{
    pugi::xml_document doc;
    if (!ParseXml(m_impl->resources, id, doc, error))
        return false;
    pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "uidef")
        return Fail(error, "UI definition must start with <uidef>");
    for (pugi::xml_node n : root.children()) {
        std::string_view tag = n.name();
        if (tag == "font") {
            for (pugi::xml_attribute a : n.attributes()) {
                std::string_view an = a.name();
                if (an == "face")
                    m_impl->fontFace = a.value();
                else if (an == "size")
                    m_impl->fontSize = a.as_int(14);
                else
                    return Fail(error, "UI definition: unknown font attribute \"" + std::string(an) + "\"");
            }
        } else if (tag == "string" || tag == "color" || tag == "skin") {
            // The table lives in its own resource; its root element's children are the entries.
            std::string src = n.attribute("src").value();
            pugi::xml_document table;
            if (!ParseXml(m_impl->resources, src, table, error))
                return false;
            pugi::xml_node troot = table.document_element();
            if (tag == "skin") {
                // The skin table replaces the current one only after it loads without error.
                auto skins = std::make_unique<SkinTable>();
                if (!skins->Load(troot, error))
                    return false;
                m_impl->skins = std::move(skins);
                continue;
            }
            for (pugi::xml_node e : troot.children()) {
                std::string value = e.attribute("value").value();
                if (tag == "string") {
                    // Each entry is keyed by its element name and stored as UTF-16; for example,
                    // <title value="Hi"/> sets strings["title"].
                    m_impl->strings[e.name()] = ToUtf16(value);
                } else {
                    auto c = ParseColor(value);
                    if (!c)
                        return Fail(error, "colour \"" + std::string(e.name()) + "\" has a bad value \"" + value + "\"");
                    m_impl->colors[e.name()] = *c;
                }
            }
        } else if (tag == "objattr") {
            // Only an empty <objattr> is accepted.
            if (n.first_child())
                return Fail(error, "UI definition: default widget attributes are not supported");
        } else {
            return Fail(error, "UI definition: unknown element <" + std::string(tag) + ">");
        }
    }
    // The face may have changed: find the font again and drop fonts opened before.
    m_impl->scaledFonts.clear();
    m_impl->fontKeys.clear();
    m_impl->fonts.clear();
    if (m_impl->sdlStarted &&
        !FindFontFile(m_impl->fontFace, "zh-cn", &m_impl->fontFile, &m_impl->fontIndex, error))
        return false;
    return true;
}

std::u16string App::String(std::string_view key) const
{
    auto it = m_impl->strings.find(key);
    return it == m_impl->strings.end() ? std::u16string() : it->second;
}

// "@string/title" resolves to String("title"), and an unknown key gives an empty string; text
// without the prefix is returned as it is.
std::u16string App::ResolveText(std::u16string_view text) const
{
    constexpr std::u16string_view prefix = u"@string/";
    if (text.starts_with(prefix))
        return String(ToUtf8(text.substr(prefix.size())));
    return std::u16string(text);
}

// "@color/name" looks up the colour table, and a missing name gives nullopt; anything else is
// parsed as a literal colour.
std::optional<Color> App::ResolveColor(std::string_view text) const
{
    constexpr std::string_view prefix = "@color/";
    if (text.starts_with(prefix)) {
        auto it = m_impl->colors.find(text.substr(prefix.size()));
        if (it == m_impl->colors.end())
            return std::nullopt;
        return it->second;
    }
    return ParseColor(text);
}

const Skin* App::GlobalSkin(std::string_view name) const
{
    return m_impl->skins ? m_impl->skins->Find(name) : nullptr;
}

// The cache key is the id in lower case, but the resource lookup uses the id as given, so ids
// differing only in case share one cached image.
const Image* App::LoadImage(std::string_view id)
{
    std::string key;
    for (char c : id)
        key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    auto it = m_impl->images.find(key);
    if (it != m_impl->images.end())
        return it->second.get();
    auto data = m_impl->resources.Find(id);
    if (!data)
        return nullptr;
    SurfacePtr s = DecodeImage(*data);
    if (!s)
        return nullptr;
    auto img = std::make_unique<Image>(std::move(s));
    // At scale 2, "img:logo" also looks up "img2x:logo"; an id without ':' gives find()+1 = 0 and
    // keeps the whole id.
    if (m_impl->scale == 2) {
        // The same art at twice the resolution: "img2x:<name>" beside "img:<name>".
        std::string_view name = id.substr(id.find(':') + 1);
        if (auto hi = m_impl->resources.Find("img2x:" + std::string(name)))
            if (SurfacePtr hs = DecodeImage(*hi))
                img->SetDouble(std::make_unique<Image>(std::move(hs)));
    }
    const Image* raw = img.get();
    m_impl->images.emplace(key, std::move(img));
    return raw;
}

std::string App::DefaultFontFace() const { return m_impl->fontFace; }
int App::DefaultFontSize() const { return m_impl->fontSize; }
const std::string& App::FontFile() const { return m_impl->fontFile; }
int App::Scale() const { return m_impl->scale; }

// The live map is guarded by liveLock because IsWindow, and so PostMessage, read only that map;
// handles come from a counter that only increases.
WindowHandle App::RegisterWindow(HostWindow* w)
{
    m_impl->windows.push_back(w);
    std::lock_guard<std::mutex> lock(m_impl->liveLock);
    WindowHandle h = m_impl->nextHandle++;
    m_impl->live[h] = w;
    return h;
}

// Timers and handle entries go with the window, so its messages still in the queue are dropped
// when they are dispatched.
void App::UnregisterWindow(HostWindow* w)
{
    std::erase(m_impl->windows, w);
    KillTimers(w);
    std::lock_guard<std::mutex> lock(m_impl->liveLock);
    std::erase_if(m_impl->live, [w](const auto& e) { return e.second == w; });
}

bool App::IsWindow(WindowHandle handle) const
{
    std::lock_guard<std::mutex> lock(m_impl->liveLock);
    return handle != 0 && m_impl->live.count(handle) != 0;
}

HostWindow* App::WindowBySdlId(std::uint32_t id) const
{
    for (HostWindow* w : m_impl->windows)
        if (WindowAccess::SdlWindowId(*w) == id)
            return w;
    return nullptr;
}

// Setting an existing (window, id) pair replaces it; the period is at least 1 ms, and the first
// tick comes one period from now.
void App::SetTimer(HostWindow* w, int id, int periodMs)
{
    KillTimer(w, id);
    periodMs = std::max(periodMs, 1);
    m_impl->timers.push_back(
        {w, id, periodMs, std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs)});
}

void App::KillTimer(HostWindow* w, int id)
{
    std::erase_if(m_impl->timers, [&](const TimerEntry& t) { return t.window == w && t.id == id; });
}

void App::KillTimers(HostWindow* w)
{
    std::erase_if(m_impl->timers, [&](const TimerEntry& t) { return t.window == w; });
}

// The handle is checked again at dispatch, because the window may be unregistered while the event
// is queued.
bool App::PostMessage(WindowHandle target, Message msg)
{
    if (!IsWindow(target))
        return false;
    // The queue owns p once the push succeeds, and Dispatch or the destructor deletes it; on
    // failure it is freed here.
    auto* p = new Posted{target, std::move(msg), {}};
    SDL_Event ev{};
    ev.type = m_impl->postedEvent;
    ev.user.data1 = p;
    if (SDL_PushEvent(&ev) != 1) {
        delete p;
        return false;
    }
    return true;
}

bool App::PostTask(std::function<void()> fn)
{
    auto* p = new Posted{0, {}, std::move(fn)};
    SDL_Event ev{};
    ev.type = m_impl->postedEvent;
    ev.user.data1 = p;
    if (SDL_PushEvent(&ev) != 1) {
        delete p;
        return false;
    }
    return true;
}

// Only sets flags; Run's loop ends after the current Step, and the exit code is what Run returns.
void App::Quit(int code)
{
    m_impl->quit = true;
    m_impl->exitCode = code;
}

// True only while some Run is active, so a Quit before Run never stops a modal RunUntil.
bool App::QuitRequested() const { return m_impl->quit && m_impl->runDepth > 0; }

namespace {

void Dispatch(App& app, AppImpl& impl, SDL_Event& ev)
{
    if (ev.type == impl.postedEvent) {
        // unique_ptr frees the payload even if the task or the delivery throws.
        std::unique_ptr<Posted> p(static_cast<Posted*>(ev.user.data1));
        if (p->task) {
            p->task();
        } else {
            HostWindow* w = nullptr;
            {
                std::lock_guard<std::mutex> lock(impl.liveLock);
                auto it = impl.live.find(p->target);
                if (it != impl.live.end())
                    w = it->second;
            }
            if (w)
                WindowAccess::DeliverMessage(*w, p->msg);
        }
        return;
    }
    std::uint32_t windowId = 0;
    switch (ev.type) {
    // A close request goes to the first window marked as the app's main window; without one the
    // app quits with code 0.
    case SDL_QUIT:
        for (HostWindow* w : impl.windows)
            if (w->IsAppMain()) {
                WindowAccess::RequestClose(*w);
                return;
            }
        app.Quit(0);
        return;
    case SDL_WINDOWEVENT: windowId = ev.window.windowID; break;
    case SDL_MOUSEMOTION: windowId = ev.motion.windowID; break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: windowId = ev.button.windowID; break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: windowId = ev.key.windowID; break;
    case SDL_TEXTINPUT: windowId = ev.text.windowID; break;
    case SDL_TEXTEDITING: windowId = ev.edit.windowID; break;
    // Event types not listed here are dropped.
    default: return;
    }
    if (HostWindow* w = WindowAccess::WindowBySdlId(app, windowId))
        WindowAccess::HandleEvent(*w, &ev);
}

}  // namespace

// The wait is capped by the nearest timer. For example, with maxWaitMs 100 and a timer due in 30
// ms it waits 30; an overdue timer gives 0, which polls without blocking.
void App::Step(int maxWaitMs)
{
    auto now = std::chrono::steady_clock::now();
    int wait = maxWaitMs;
    for (const TimerEntry& t : m_impl->timers) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now).count();
        wait = std::min<int>(wait, std::max<long long>(ms, 0));
    }
    // Loops over a copy because painting may register or unregister windows.
    for (HostWindow* w : std::vector<HostWindow*>(m_impl->windows))
        if (w->IsDirty())
            WindowAccess::Paint(*w);
    SDL_Event ev;
    if (wait > 0 ? SDL_WaitEventTimeout(&ev, wait) : SDL_PollEvent(&ev)) {
        Dispatch(*this, *m_impl, ev);
        // Handle a burst at once, but let a nested loop or a quit take over between events.
        while (!QuitRequested() && SDL_PollEvent(&ev))
            Dispatch(*this, *m_impl, ev);
    }
    now = std::chrono::steady_clock::now();
    // Due timers are collected first and rescheduled from now, so a late timer fires once rather
    // than catching up.
    std::vector<std::pair<HostWindow*, int>> due;
    for (TimerEntry& t : m_impl->timers)
        if (t.due <= now) {
            due.emplace_back(t.window, t.id);
            t.due = now + std::chrono::milliseconds(t.period);
        }
    for (const auto& entry : due) {
        HostWindow* w = entry.first;
        const int id = entry.second;
        // A callback fired earlier in this loop may have killed this timer, so it is looked up
        // again before firing.
        bool still = std::any_of(m_impl->timers.begin(), m_impl->timers.end(),
                                 [&](const TimerEntry& t) { return t.window == w && t.id == id; });
        if (still)
            WindowAccess::FireTimer(*w, id);
    }
    for (HostWindow* w : std::vector<HostWindow*>(m_impl->windows))
        if (w->IsDirty())
            WindowAccess::Paint(*w);
}

// runDepth counts nested Run calls; quit is cleared on entry and on exit, so a Quit made before
// Run is ignored.
int App::Run()
{
    m_impl->quit = false;
    ++m_impl->runDepth;
    while (!m_impl->quit)
        Step(100);
    --m_impl->runDepth;
    m_impl->quit = false;
    return m_impl->exitCode;
}

// Steps until done() is true or a Quit arrives while a Run is active.
void App::RunUntil(const std::function<bool()>& done)
{
    // A quit ends a modal loop only inside Run, which then ends too.
    while (!(m_impl->quit && m_impl->runDepth > 0) && !done())
        Step(100);
}

// Up to 64 rounds; each round that finds events runs Step(0), and an empty queue gets one last
// Step(0) for timers and painting before the loop stops.
void App::ProcessPending()
{
    // Events pushed while handling (a task that clicks) are handled in the same call.
    for (int round = 0; round < 64; ++round) {
        SDL_PumpEvents();
        if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) <= 0) {
            Step(0);
            break;
        }
        Step(0);
    }
}

}  // namespace kit
