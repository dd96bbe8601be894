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
// Pushes a key press (SDL key code and modifiers) and handles it.
void PressKey(HostWindow& w, int key, unsigned mod = 0);
// Mouse motion to (x, y).
void MoveMouse(HostWindow& w, int x, int y);
// Handles everything queued.
void Pump();

}  // namespace kit::testing
