#pragma once

#include <cstdint>

namespace kit {

// Rectangles are in window pixels, right and bottom exclusive.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    bool operator==(const Rect&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;
    bool operator==(const Color&) const = default;
};

// Widget states in the order a skin's "stateMap" lists them.
enum class WidgetState { Normal = 0, Hover = 1, Pressed = 2, Disabled = 3 };

// Identifies a host window across threads; 0 names no window.
using WindowHandle = std::uint32_t;

}  // namespace kit
