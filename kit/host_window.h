#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/types.h"
#include "kit/widget.h"

namespace kit {

class SkinTable;
struct WindowImpl;
class Edit;

// A message for a host window; the payload is freed with the message, also when it is never
// delivered (window gone, queue full).
struct Message {
    std::uint32_t id = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
    std::shared_ptr<void> payload;
    const void* payloadType = nullptr;  // set by SetPayload

    // A payload the receiver reads back as the same type only.
    template <class T>
    void SetPayload(std::shared_ptr<T> p)
    {
        payload = std::move(p);
        payloadType = TypeTag<T>();
    }
    // The payload when SetPayload gave it as a T; null otherwise.
    template <class T>
    const T* Payload() const
    {
        return payload && payloadType == TypeTag<T>() ? static_cast<const T*>(payload.get()) : nullptr;
    }

private:
    template <class T>
    static const void* TypeTag()
    {
        static const char tag = 0;
        return &tag;
    }
};

// Top-level window built from a layout resource: borderless, the layout's size, dragged by its
// caption areas. Everything on the UI thread except Handle() and App::PostMessage.
class HostWindow {
public:
    explicit HostWindow(std::string layoutId);
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;
    virtual ~HostWindow();

    // Loads the layout, creates the (hidden) window and calls OnInit. False with a reason on
    // a bad layout or when the window cannot be made.
    bool Create(HostWindow* parent = nullptr, std::string* error = nullptr);
    // Destroys the window; widgets stay readable until this object goes. A window marked
    // "wndType" "appMain" ends the message loop with code 1.
    void Destroy();
    bool IsCreated() const { return m_handle != 0; }
    WindowHandle Handle() const { return m_handle; }
    const std::string& LayoutId() const { return m_layoutId; }

    void Show();
    void Hide();
    bool IsShown() const { return m_shown; }
    void CenterWindow();
    void Minimize();
    bool IsMinimized() const;
    // A disabled window takes no mouse or keyboard input.
    void Enable(bool enable);
    bool IsEnabled() const { return m_enabled; }
    Size ClientSize() const { return m_size; }
    // Screen position of the window's top-left corner.
    void GetPosition(int* x, int* y) const;
    const std::u16string& Title() const { return m_title; }
    void SetTitle(std::u16string title);
    bool IsToolWindow() const { return m_toolWindow; }
    bool IsAppMain() const { return m_appMain; }
    const std::string& WindowName() const { return m_windowName; }  // the layout's "name"

    Widget* Root() const { return m_root.get(); }
    Widget* FindByName(std::string_view name) const;
    Widget* FindById(int id) const;
    // The named widget when it is of kind T (or derives from it); null otherwise.
    template <class T>
    T* Find(std::string_view name) const
    {
        return dynamic_cast<T*>(FindByName(name));
    }

    // Runs fn on a click of the named widget, before OnCommand.
    void Connect(std::string_view name, std::function<void()> fn);

    // Timers fire OnTimer(id) on the UI thread every periodMs until killed; setting a running
    // id restarts it.
    void SetTimer(int id, int periodMs);
    void KillTimer(int id);

    // Runs work on a thread of its own while this window is disabled (input to it is dropped,
    // also what arrived meanwhile) and keeps painting and answering the window manager;
    // returns after work returned. cancel is set when the window is destroyed or the loop is
    // told to quit meanwhile; work should then return soon.
    void RunModalWork(const std::function<void(const std::atomic<bool>& cancel)>& work);
    // The X window behind this window; 0 under other video drivers.
    unsigned long X11WindowId() const;

    // Calls OnMessage now (UI thread only).
    void SendMessage(const Message& msg) { OnMessage(msg); }

    // Lays out and paints, then writes the window's pixels (with alpha) as PNG.
    bool SaveScreenshot(const std::string& path);
    // Pixel of the last paint at layout position (x, y), for checks; transparent outside.
    Color PixelAt(int x, int y);
    // The same in device pixels: App::Scale() of them per layout unit.
    Color DevicePixelAt(int x, int y);
    // The window's drawing in device pixels: ClientSize() times App::Scale().
    Size SurfaceSize() const;

    // Layout and paint happen before the next frame; these ask for them, or do the layout now.
    void RequestLayout() { m_layoutDirty = true; m_dirty = true; }
    void Invalidate() { m_dirty = true; }
    void EnsureLayout();
    bool IsDirty() const { return m_dirty; }
    void SetFocus(Widget* w);
    Widget* Focus() const { return m_focus; }
    class Overlay;
    Overlay* CurrentOverlay() const { return m_overlay.get(); }

protected:
    virtual void OnInit() {}
    virtual void OnCommand(Widget& /*w*/) {}
    virtual void OnEditChange(Edit& /*e*/) {}
    virtual void OnTimer(int /*id*/) {}
    virtual void OnMessage(const Message& /*msg*/) {}
    // The user asked to close the window (window manager, Alt+F4). Default: Destroy().
    virtual void OnCloseRequest() { Destroy(); }
    virtual void OnDestroy() {}
    // Keys not taken by the focused widget.
    virtual void OnKey(const KeyEvent& /*e*/) {}

private:
    friend struct WindowAccess;  // the kit's event plumbing (kit/internal.h)
    const Skin* FindSkin(std::string_view name) const;
    void Paint();
    void HandleEvent(const void* sdlEvent);
    void FireCommand(Widget& w);
    void FireEditChange(Edit& e);
    void FireTimer(int id) { OnTimer(id); }
    void DeliverMessage(const Message& msg) { OnMessage(msg); }
    void RequestClose() { OnCloseRequest(); }
    void WidgetGone(Widget* w);
    std::uint32_t SdlWindowId() const;
    void OpenOverlay(std::unique_ptr<Overlay> overlay);
    void CloseOverlay();
    bool LoadLayout(std::string* error);
    void UpdateHover(int x, int y);
    void ApplyCursor(Widget* w);
    void DragTo(int x, int y);

    std::string m_layoutId;
    std::unique_ptr<WindowImpl> m_impl;
    std::unique_ptr<SkinTable> m_skins;
    std::unique_ptr<Widget> m_root;
    std::unique_ptr<Overlay> m_overlay;
    std::unique_ptr<Overlay> m_closedOverlay;  // freed after the event that closed it
    std::map<std::string, std::function<void()>, std::less<>> m_connections;
    WindowHandle m_handle = 0;
    Size m_size;
    std::u16string m_title;
    std::string m_windowName;
    std::string m_bigIcon;
    std::string m_smallIcon;
    bool m_toolWindow = false;
    bool m_translucent = false;  // transparent pixels show what lies behind the window
    bool m_appMain = false;
    bool m_shown = false;
    bool m_enabled = true;
    bool m_layoutDirty = true;
    bool m_dirty = true;
    Widget* m_hover = nullptr;
    Widget* m_capture = nullptr;
    Widget* m_focus = nullptr;
    bool m_dragging = false;
    int m_dragX = 0;
    int m_dragY = 0;
};

// Popup drawn over the window that takes the mouse until it closes (context menus).
class HostWindow::Overlay {
public:
    virtual ~Overlay() = default;
    virtual void Paint(Canvas& canvas) = 0;
    // Returns false when the overlay closed itself.
    virtual bool OnMouse(const MouseEvent& e) = 0;
    virtual bool OnKey(const KeyEvent& e) = 0;
    virtual Rect Bounds() const = 0;
    // Item labels ("" for a separator) and the rectangle of a label, for menus.
    virtual std::vector<std::string> Items() const { return {}; }
    virtual std::optional<Rect> ItemRect(std::string_view /*label*/) const { return std::nullopt; }
    virtual bool ItemEnabled(std::string_view /*label*/) const { return false; }
};

// Modal dialog: DoModal disables the parent, runs a nested loop until EndDialog, then
// re-enables the parent and destroys the window. Widget id 1 ends with 1, id 2 with 2;
// Enter clicks id 1, Escape id 2; closing the window ends with 2.
class HostDialog : public HostWindow {
public:
    using HostWindow::HostWindow;
    // The result given to EndDialog; 0 when the window could not be made.
    int DoModal(HostWindow* parent);
    void EndDialog(int result);
    bool IsModalRunning() const { return m_running; }

protected:
    void OnCommand(Widget& w) override;
    void OnCloseRequest() override { EndDialog(2); }
    void OnKey(const KeyEvent& e) override;

private:
    bool m_running = false;
    bool m_ended = false;
    int m_result = 0;
};

}  // namespace kit
