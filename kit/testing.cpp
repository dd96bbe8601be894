/*
 * Turns test actions into real SDL events addressed to a host window by its SDL window id, then
 * runs the app's pending-event processing so the action is handled before the call returns. Every
 * mouse helper goes through PushMouse, which scales layout coordinates to device pixels in one
 * place. A click is a motion, a press and a release at one point, so the pointer is at the target
 * before the press. PushClick only queues its events, while the other input helpers also pump. The
 * clipboard helpers talk to SDL's clipboard directly.
 */
#include "kit/testing.h"

#include <cstring>

#include "kit/app.h"
#include "kit/internal.h"

namespace kit::testing {

namespace {

// (x, y) in layout units; events carry device pixels.
void PushMouse(std::uint32_t window, Uint32 type, int x, int y, int button)
{
    // Without an App instance the coordinates pass through unscaled; at a scale of 2 the layout
    // point (10, 5) is sent as (20, 10).
    if (App* app = App::Instance()) {
        x *= app->Scale();
        y *= app->Scale();
    }
    SDL_Event ev{};
    ev.type = type;
    if (type == SDL_MOUSEMOTION) {
        ev.motion.windowID = window;
        ev.motion.x = x;
        ev.motion.y = y;
    } else {
        ev.button.windowID = window;
        ev.button.button = static_cast<Uint8>(button);
        // Button events carry an explicit pressed or released state and a click count of one, as
        // an ordinary single click would.
        ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        ev.button.clicks = 1;
        ev.button.x = x;
        ev.button.y = y;
    }
    SDL_PushEvent(&ev);
}

}  // namespace

void Pump()
{
    if (App* app = App::Instance())
        app->ProcessPending();
}

void PushClick(HostWindow& w, int x, int y, int button)
{
    std::uint32_t id = WindowAccess::SdlWindowId(w);
    // The motion first puts the pointer at the point, as a real click would, before the press and
    // release arrive.
    PushMouse(id, SDL_MOUSEMOTION, x, y, 0);
    PushMouse(id, SDL_MOUSEBUTTONDOWN, x, y, button);
    PushMouse(id, SDL_MOUSEBUTTONUP, x, y, button);
}

void Click(HostWindow& w, int x, int y, int button)
{
    PushClick(w, x, y, button);
    Pump();
}

void Click(HostWindow& w, Widget& widget, int button)
{
    Rect r = widget.GetRect();
    // Centre of the right/bottom-exclusive rectangle, taken after GetRect has brought layout up to
    // date: left 10 and right 30 give x 20.
    Click(w, (r.left + r.right) / 2, (r.top + r.bottom) / 2, button);
}

void Drag(HostWindow& w, int x0, int y0, int x1, int y1)
{
    std::uint32_t id = WindowAccess::SdlWindowId(w);
    PushMouse(id, SDL_MOUSEMOTION, x0, y0, 0);
    PushMouse(id, SDL_MOUSEBUTTONDOWN, x0, y0, 1);
    // Only one motion event lies between press and release, so the drag jumps straight from the
    // start point to the end point.
    PushMouse(id, SDL_MOUSEMOTION, x1, y1, 0);
    // Coordinates are window-relative: after the window followed, the pointer sits at the
    // press point again.
    PushMouse(id, SDL_MOUSEBUTTONUP, x1, y1, 1);
    Pump();
}

void MoveMouse(HostWindow& w, int x, int y)
{
    PushMouse(WindowAccess::SdlWindowId(w), SDL_MOUSEMOTION, x, y, 0);
    Pump();
}

void TypeText(HostWindow& w, std::string_view utf8)
{
    // One event carries at most 31 bytes; split at character boundaries.
    size_t i = 0;
    while (i < utf8.size()) {
        size_t len = 0;
        // Grows the chunk one character at a time. The lead byte gives the character's length
        // (0xF0 and up is 4, 0xE0 is 3, 0xC0 is 2, anything else is 1), so a multi-byte character
        // is never split across two events.
        while (i + len < utf8.size()) {
            size_t cl = 1;
            unsigned char c = static_cast<unsigned char>(utf8[i + len]);
            if (c >= 0xF0)
                cl = 4;
            else if (c >= 0xE0)
                cl = 3;
            else if (c >= 0xC0)
                cl = 2;
            // The event buffer keeps one byte for the terminating zero. Ten 3-byte characters fill
            // 30 bytes; an eleventh would need 33, so it starts the next event.
            if (len + cl > SDL_TEXTINPUTEVENT_TEXT_SIZE - 1)
                break;
            len += cl;
        }
        SDL_Event ev{};
        ev.type = SDL_TEXTINPUT;
        ev.text.windowID = WindowAccess::SdlWindowId(w);
        std::memcpy(ev.text.text, utf8.data() + i, len);
        ev.text.text[len] = '\0';
        SDL_PushEvent(&ev);
        i += len;
    }
    Pump();
}

void PressKey(HostWindow& w, int key, unsigned mod)
{
    SDL_Event ev{};
    ev.type = SDL_KEYDOWN;
    ev.key.windowID = WindowAccess::SdlWindowId(w);
    ev.key.state = SDL_PRESSED;
    ev.key.keysym.sym = key;
    ev.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    ev.key.keysym.mod = static_cast<Uint16>(mod);
    SDL_PushEvent(&ev);
    // The same event is reused for the release, so its key, scancode and modifiers match the
    // press.
    ev.type = SDL_KEYUP;
    ev.key.state = SDL_RELEASED;
    SDL_PushEvent(&ev);
    Pump();
}

bool ClickMenuItem(HostWindow& w, std::string_view label)
{
    // Only the menu shown as the window's current overlay is searched, and the click goes to the
    // centre of the item's rectangle through the normal mouse path.
    HostWindow::Overlay* o = w.CurrentOverlay();
    if (!o)
        return false;
    auto r = o->ItemRect(label);
    if (!r)
        return false;
    Click(w, (r->left + r->right) / 2, (r->top + r->bottom) / 2);
    return true;
}

void RequestClose(HostWindow& w)
{
    SDL_Event ev{};
    ev.type = SDL_WINDOWEVENT;
    ev.window.event = SDL_WINDOWEVENT_CLOSE;
    ev.window.windowID = WindowAccess::SdlWindowId(w);
    SDL_PushEvent(&ev);
    Pump();
}

std::string ClipboardText()
{
    // SDL returns an allocated copy, which is copied into the std::string and freed with SDL_free;
    // a null result gives an empty string.
    char* t = SDL_GetClipboardText();
    std::string out = t ? t : "";
    SDL_free(t);
    return out;
}

void SetClipboardText(const std::string& utf8) { SDL_SetClipboardText(utf8.c_str()); }

}  // namespace kit::testing
