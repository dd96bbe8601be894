#pragma once

#include <string>
#include <string_view>

#include "kit/host_window.h"

// Helpers for tests: real SDL events pushed at widgets, then handled by the kit's loop.
namespace kit::testing {

// Pushes motion, press and release at (x, y) of the window.
void PushClick(HostWindow& w, int x, int y, int button = 1);
// Clicks the centre of the widget's rectangle and handles the events. When the click opens a
// modal dialog this returns after the dialog has closed.
void Click(HostWindow& w, Widget& widget, int button = 1);
void Click(HostWindow& w, int x, int y, int button = 1);
// Pushes the text as SDL text input to the window and handles it.
void TypeText(HostWindow& w, std::string_view utf8);
// SDL key codes and modifiers for PressKey.
namespace keys {
inline constexpr int kReturn = 13;
inline constexpr int kEscape = 27;
inline constexpr int kBackspace = 8;
inline constexpr int kDelete = 127;
inline constexpr int kRight = 79 | (1 << 30);
inline constexpr int kLeft = 80 | (1 << 30);
inline constexpr int kHome = 74 | (1 << 30);
inline constexpr int kEnd = 77 | (1 << 30);
inline constexpr unsigned kShift = 0x0001;
inline constexpr unsigned kCtrl = 0x0040;
}  // namespace keys

// Pushes a window close request (what the window manager sends) and handles it.
void RequestClose(HostWindow& w);
// Text on the clipboard (UTF-8).
std::string ClipboardText();
void SetClipboardText(const std::string& utf8);

// Pushes a key press (SDL key code and modifiers) and handles it.
void PressKey(HostWindow& w, int key, unsigned mod = 0);
// Press at (x0, y0), move to (x1, y1), release there; handles the events.
void Drag(HostWindow& w, int x0, int y0, int x1, int y1);
// Mouse motion to (x, y).
void MoveMouse(HostWindow& w, int x, int y);
// Clicks the labelled item of the open menu; false when no menu or no such item.
bool ClickMenuItem(HostWindow& w, std::string_view label);
// Handles everything queued.
void Pump();

}  // namespace kit::testing
