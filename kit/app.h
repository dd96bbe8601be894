#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/host_window.h"
#include "kit/resources.h"
#include "kit/text.h"
#include "kit/types.h"

namespace kit {

struct NamedId {
    const char* name;
    int id;
};

struct AppImpl;
class Image;
class SkinTable;

// The kit's application object: one per process, on the UI thread. Owns SDL, fonts,
// resources, the UI definition's tables and the message loop.
class App {
public:
    App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    static App* Instance();

    // Starts SDL (video), fonts and images and finds the UI font (fontconfig ":lang=zh-cn").
    // False with a reason; nothing else works then.
    bool Init(std::string* error);

    void AddResources(std::span<const ResourceEntry> entries);
    const ResourceSet& Resources() const;

    // Widget names to ids; a layout's "id" attribute wins over the table.
    void SetNamedIds(std::span<const NamedId> table, bool sorted);
    int NamedIdOf(std::string_view name) const;  // 0 when unknown

    // Applies a UI definition resource: default font, string/skin/colour tables.
    bool LoadUiDef(std::string_view id, std::string* error);

    std::u16string String(std::string_view key) const;        // empty when missing
    std::u16string ResolveText(std::u16string_view text) const;  // "@string/key" or itself
    std::optional<Color> ResolveColor(std::string_view text) const;  // "@color/x" or a colour
    const Skin* GlobalSkin(std::string_view name) const;
    const Image* LoadImage(std::string_view id);  // "img:name"; cached; null when missing
    std::string DefaultFontFace() const;
    int DefaultFontSize() const;
    const std::string& FontFile() const;  // the file found for the UI font
    // Device pixels per layout unit (1 or 2), from the desktop's settings at Init: windows are
    // that many times their layout size, layouts and mouse positions stay in layout units.
    int Scale() const;

    // Runs the loop until Quit; returns its code.
    int Run();
    // Ends Run (and any modal loop inside it) with the code.
    void Quit(int code);
    bool QuitRequested() const;
    // Runs the loop until done() is true or, inside Run, Quit was called (modal loops).
    void RunUntil(const std::function<bool()>& done);
    // Handles every queued event, timer and repaint without waiting.
    void ProcessPending();

    // Any thread: queue msg for the window; false (msg freed) when the window is gone or the
    // queue is full.
    bool PostMessage(WindowHandle target, Message msg);
    // Any thread: run fn on the UI thread inside whichever loop runs.
    bool PostTask(std::function<void()> fn);
    // Any thread: whether the handle names a live window.
    bool IsWindow(WindowHandle handle) const;

private:
    friend struct WindowAccess;  // the kit's plumbing (kit/internal.h)
    friend class HostWindow;
    AppImpl& Impl() { return *m_impl; }
    WindowHandle RegisterWindow(HostWindow* w);
    void UnregisterWindow(HostWindow* w);
    HostWindow* WindowBySdlId(std::uint32_t id) const;
    void SetTimer(HostWindow* w, int id, int periodMs);
    void KillTimer(HostWindow* w, int id);
    void KillTimers(HostWindow* w);

    void Step(int maxWaitMs);
    std::unique_ptr<AppImpl> m_impl;
};

}  // namespace kit
