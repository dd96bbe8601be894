// Draws the installer's images into a folder: make_art <out-dir>; the same images at twice the
// resolution go to <out-dir>/2x. Deterministic: the same font file gives the same bytes.
#include <sys/stat.h>

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One device pixel whose colour is already multiplied by alpha. Over blends into it and Save
// divides alpha back out.
struct Px {
    float r = 0, g = 0, b = 0, a = 0;  // premultiplied
};

// A straight colour, not premultiplied, as made by Hex, Mix and the paints.
struct Rgba {
    float r, g, b, a;
};

// Splits 0xRRGGBB into channels scaled to 0..1. For example, 0x804000 gives r 128/255 ≈ 0.502, g
// 64/255 ≈ 0.251 and b 0.
Rgba Hex(unsigned rgb, float a = 1.0f)
{
    return {((rgb >> 16) & 255) / 255.0f, ((rgb >> 8) & 255) / 255.0f, (rgb & 255) / 255.0f, a};
}

Rgba Mix(Rgba x, Rgba y, float t)
{
    // Clamping t makes gradients hold their end colours outside their range instead of
    // overshooting.
    t = std::clamp(t, 0.0f, 1.0f);
    return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

// Pixels per layout unit of the set being drawn (1 or 2). Shapes, paints, text positions and
// sizes are given in layout units; images hold device pixels.
int g_scale = 1;

struct Img {
    int w, h;  // device pixels
    std::vector<Px> p;
    // Sizes are in layout units and are multiplied by g_scale, so g_scale must be set before
    // construction. p can use w and h because they are declared before it. Img(864, 540) at scale
    // 2 holds 1728 x 1080 pixels.
    Img(int w_, int h_) : w(w_ * g_scale), h(h_ * g_scale), p(static_cast<size_t>(w) * h) {}
    Px& At(int x, int y) { return p[static_cast<size_t>(y) * w + x]; }
    void Over(int x, int y, Rgba c, float cover)
    {
        // Pixels outside the image are ignored, so shapes may cross the edge.
        if (x < 0 || y < 0 || x >= w || y >= h)
            return;
        float a = std::clamp(c.a * cover, 0.0f, 1.0f);
        Px& d = At(x, y);
        // Source-over blending: the straight source is premultiplied by a (its alpha times cover)
        // as it is applied, and the destination is already premultiplied.
        d.r = c.r * a + d.r * (1 - a);
        d.g = c.g * a + d.g * (1 - a);
        d.b = c.b * a + d.b * (1 - a);
        d.a = a + d.a * (1 - a);
    }
};

using Sdf = std::function<float(float, float)>;
using Paint = std::function<Rgba(float, float)>;

// Fills the shape (negative distance inside) with the paint, one pixel of anti-aliasing.
void Fill(Img& img, int x0, int y0, int x1, int y1, const Sdf& sdf, const Paint& paint)
{
    // The rectangle is given in layout units, then scaled and clipped to the image.
    const int s = g_scale;
    x0 = std::max(x0 * s, 0);
    y0 = std::max(y0 * s, 0);
    x1 = std::min(x1 * s, img.w);
    y1 = std::min(y1 * s, img.h);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            // Shapes and paints are sampled at the device pixel centre, converted back to layout
            // units.
            float fx = (x + 0.5f) / s, fy = (y + 0.5f) / s;
            // The distance times s is in device pixels, so the ramp is one device pixel wide at
            // either scale. A centre on the edge gets 0.5. At s = 2, an sdf of -0.25 gives 0.5 +
            // 0.5 = 1.
            float cover = std::clamp(0.5f - sdf(fx, fy) * s, 0.0f, 1.0f);
            if (cover > 0)
                img.Over(x, y, paint(fx, fy), cover);
        }
}
// Dividing by g_scale turns the device size back into layout units for the full-image fill.
void Fill(Img& img, const Sdf& sdf, const Paint& paint) { Fill(img, 0, 0, img.w / g_scale, img.h / g_scale, sdf, paint); }
Paint Solid(Rgba c)
{
    return [c](float, float) { return c; };
}
Paint VGrad(float y0, float y1, Rgba top, Rgba bottom)
{
    // Mix's clamp holds the top colour above y0 and the bottom colour below y1.
    return [=](float, float y) { return Mix(top, bottom, (y - y0) / (y1 - y0)); };
}

Sdf RoundRect(float l, float t, float r, float b, float rad)
{
    return [=](float x, float y) {
        float cx = (l + r) / 2, cy = (t + b) / 2;
        // q is the distance past the rectangle shrunk by rad on each side, which yields the
        // distance to a rectangle with corners rounded by rad. RoundRect(0, 0, 316, 6, 3) has rad
        // equal to half its height, so it is a capsule.
        float qx = std::fabs(x - cx) - ((r - l) / 2 - rad);
        float qy = std::fabs(y - cy) - ((b - t) / 2 - rad);
        float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
        return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - rad;
    };
}
Sdf Circle(float cx, float cy, float rad)
{
    return [=](float x, float y) { return std::hypot(x - cx, y - cy) - rad; };
}
Sdf Ring(float cx, float cy, float rad, float half)
{
    // The distance to the circle of radius rad, minus half, gives a band 2 * half wide centred on
    // that circle.
    return [=](float x, float y) { return std::fabs(std::hypot(x - cx, y - cy) - rad) - half; };
}
Sdf Segment(float ax, float ay, float bx, float by, float half)
{
    return [=](float x, float y) {
        float px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
        // t is the projection onto the segment, clamped so points beyond the ends measure to the
        // end points. The result is a capsule of radius half.
        float t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
        return std::hypot(px - dx * t, py - dy * t) - half;
    };
}
// Convex polygon, points in either order.
Sdf Polygon(std::vector<std::pair<float, float>> pts)
{
    // Twice the signed area, by the shoelace sum. A negative sum means the other winding, which is
    // reversed so every edge normal below points outward.
    float area = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        auto [ax, ay] = pts[i];
        auto [bx, by] = pts[(i + 1) % pts.size()];
        area += ax * by - bx * ay;
    }
    if (area < 0)
        std::reverse(pts.begin(), pts.end());
    return [pts](float x, float y) {
        float d = -1e9f;
        for (size_t i = 0; i < pts.size(); ++i) {
            auto [ax, ay] = pts[i];
            auto [bx, by] = pts[(i + 1) % pts.size()];
            float ex = bx - ax, ey = by - ay, len = std::hypot(ex, ey);
            float nx = ey / len, ny = -ex / len;  // outward for clockwise order
            // The largest signed distance to any edge line. It is exact inside the polygon;
            // outside, near a corner, it can be less than the true distance.
            d = std::max(d, (x - ax) * nx + (y - ay) * ny);
        }
        return d;
    };
}
Sdf Intersect(Sdf a, Sdf b)
{
    // Max of the two distances, so a point is inside only where it is inside both shapes.
    return [=](float x, float y) { return std::max(a(x, y), b(x, y)); };
}
Sdf Subtract(Sdf a, Sdf b)
{
    // Inside a and outside b.
    return [=](float x, float y) { return std::max(a(x, y), -b(x, y)); };
}
Sdf Shrink(Sdf a, float by)
{
    // A positive by moves the edge inward and a negative one outward, so Shrink(crystal, -18)
    // grows the crystal by 18 units.
    return [=](float x, float y) { return a(x, y) + by; };
}

// ---- text

std::string g_fontFile;
int g_fontIndex = 0;

TTF_Font* OpenFont(int size, bool bold)
{
    // The point size is scaled by g_scale so text doubles at scale 2 like the shapes. FindFont
    // must have set g_fontFile and g_fontIndex, and the caller closes the font.
    TTF_Font* f = TTF_OpenFontIndex(g_fontFile.c_str(), size * g_scale, g_fontIndex);
    if (f && bold)
        TTF_SetFontStyle(f, TTF_STYLE_BOLD);
    return f;
}

struct Mask {
    int w = 0, h = 0;
    std::vector<float> a;
};

Mask TextMask(const std::string& text, int size, bool bold)
{
    Mask m;
    TTF_Font* f = OpenFont(size, bold);
    // A missing font or a failed render gives an empty 0 x 0 mask, which draws nothing and
    // measures 0 wide.
    if (!f)
        return m;
    // The text is rendered in white, so only the coverage in the alpha channel matters.
    SDL_Surface* s = TTF_RenderUTF8_Blended(f, text.c_str(), SDL_Color{255, 255, 255, 255});
    TTF_CloseFont(f);
    if (!s)
        return m;
    // Conversion fixes a 32-bit ARGB layout, so alpha is the top byte and pitch / 4 is the row
    // length in pixels.
    SDL_Surface* c = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(s);
    m.w = c->w;
    m.h = c->h;
    m.a.resize(static_cast<size_t>(m.w) * m.h);
    for (int y = 0; y < m.h; ++y)
        for (int x = 0; x < m.w; ++x) {
            Uint32 px = static_cast<Uint32*>(c->pixels)[y * c->pitch / 4 + x];
            m.a[static_cast<size_t>(y) * m.w + x] = ((px >> 24) & 255) / 255.0f;
        }
    SDL_FreeSurface(c);
    return m;
}

Mask Blur(const Mask& in, int radius, int pad)
{
    Mask m;
    m.w = in.w + 2 * pad;
    m.h = in.h + 2 * pad;
    m.a.assign(static_cast<size_t>(m.w) * m.h, 0.0f);
    // The glyphs are copied into a border of pad pixels on every side, so the blur can spread past
    // their edges.
    for (int y = 0; y < in.h; ++y)
        for (int x = 0; x < in.w; ++x)
            m.a[static_cast<size_t>(y + pad) * m.w + x + pad] = in.a[static_cast<size_t>(y) * in.w + x];
    std::vector<float> tmp(m.a.size());
    // Three box-blur passes approximate a Gaussian. Each pass is a horizontal then a vertical
    // sweep of width 2 * radius + 1, repeating edge samples. With radius 8, each sample averages
    // 17 neighbours.
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < m.h; ++y)
            for (int x = 0; x < m.w; ++x) {
                float s = 0;
                for (int k = -radius; k <= radius; ++k)
                    s += m.a[static_cast<size_t>(y) * m.w + std::clamp(x + k, 0, m.w - 1)];
                tmp[static_cast<size_t>(y) * m.w + x] = s / (2 * radius + 1);
            }
        for (int y = 0; y < m.h; ++y)
            for (int x = 0; x < m.w; ++x) {
                float s = 0;
                for (int k = -radius; k <= radius; ++k)
                    s += tmp[static_cast<size_t>(std::clamp(y + k, 0, m.h - 1)) * m.w + x];
                m.a[static_cast<size_t>(y) * m.w + x] = s / (2 * radius + 1);
            }
    }
    return m;
}

// x and y are the device position of the mask's top left. The paint is sampled at each pixel
// centre in layout units, and strength scales coverage, capped at 1.
void DrawMask(Img& img, const Mask& m, int x, int y, const Paint& paint, float strength = 1.0f)
{
    for (int j = 0; j < m.h; ++j)
        for (int i = 0; i < m.w; ++i) {
            float a = m.a[static_cast<size_t>(j) * m.w + i] * strength;
            if (a > 0)
                img.Over(x + i, y + j, paint((x + i + 0.5f) / g_scale, (y + j + 0.5f) / g_scale), std::min(a, 1.0f));
        }
}

// Text with optional glow (blurred copy under it); x is the left edge, y the top, in device
// pixels (DrawText) or layout units (DrawTextAt).
void DrawTextPx(Img& img, const std::string& text, int size, bool bold, int x, int y, const Paint& paint,
                Rgba glow = {0, 0, 0, 0}, int glowRadius = 0, float glowStrength = 1.0f)
{
    // The glow radius is given in layout units like the text size. The pad is three radii so the
    // blur fits, and the blurred copy is drawn shifted back by the pad to stay aligned. Radius 4
    // at scale 2 becomes 8 pixels with a 24-pixel pad.
    glowRadius *= g_scale;
    Mask m = TextMask(text, size, bold);
    // No glow is drawn when its colour is fully transparent or its radius is zero.
    if (glow.a > 0 && glowRadius > 0) {
        Mask b = Blur(m, glowRadius, glowRadius * 3);
        DrawMask(img, b, x - glowRadius * 3, y - glowRadius * 3, Solid(glow), glowStrength);
    }
    DrawMask(img, m, x, y, paint);
}

void DrawText(Img& img, const std::string& text, int size, bool bold, int x, int y, const Paint& paint,
              Rgba glow = {0, 0, 0, 0}, int glowRadius = 0, float glowStrength = 1.0f)
{
    // Converts the layout position to device pixels. Size and glow radius are scaled further down.
    DrawTextPx(img, text, size, bold, x * g_scale, y * g_scale, paint, glow, glowRadius, glowStrength);
}

// Width in device pixels.
int TextWidth(const std::string& text, int size, bool bold)
{
    // Renders the text only to read its width. The size is scaled inside, so the result is in
    // device pixels.
    return TextMask(text, size, bold).w;
}

// ---- output

bool Save(const Img& img, const std::string& path)
{
    // Converts premultiplied floats to the straight 8-bit ARGB that PNG stores.
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, img.w, img.h, 32, SDL_PIXELFORMAT_ARGB8888);
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            const Px& p = img.p[static_cast<size_t>(y) * img.w + x];
            auto ch = [&](float v) {
                // Dividing by alpha undoes premultiplication: a pixel of (0.25, 0, 0, 0.5) gives
                // red 0.5, written as 128.
                float straight = p.a > 0 ? v / p.a : 0;
                return static_cast<Uint32>(std::lround(std::clamp(straight, 0.0f, 1.0f) * 255));
            };
            Uint32 a = static_cast<Uint32>(std::lround(std::clamp(p.a, 0.0f, 1.0f) * 255));
            // Fully transparent pixels are written as all zero, so no leftover colour makes the
            // bytes differ.
            Uint32 v = a == 0 ? 0 : (a << 24) | (ch(p.r) << 16) | (ch(p.g) << 8) | ch(p.b);
            static_cast<Uint32*>(s->pixels)[y * s->pitch / 4 + x] = v;
        }
    bool ok = IMG_SavePNG(s, path.c_str()) == 0;
    SDL_FreeSurface(s);
    if (!ok)
        std::fprintf(stderr, "make_art: cannot write %s\n", path.c_str());
    return ok;
}

std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- pieces of art

// Deterministic pseudo-random numbers in [0, 1).
struct Lcg {
    unsigned s;
    float Next()
    {
        // A linear congruential step. The top 24 bits of the state divided by 2^24 give a value in
        // [0, 1). The fixed seed places the same particles on every run and at both scales.
        s = s * 1664525u + 1013904223u;
        return (s >> 8) / 16777216.0f;
    }
};

// The emblem: a rounded square with a white quill, drawn into the square (x, y, size).
void Emblem(Img& img, float x, float y, float size, bool withBack)
{
    // The corner radius grows with the emblem and is 22% of its side.
    float r = size * 0.22f;
    if (withBack)
        Fill(img, RoundRect(x, y, x + size, y + size, r),
             VGrad(y, y + size, Hex(0x2F7BFF), Hex(0x0B2A78)));
    // Feather: a lens along the diagonal, split by its shaft.
    float cx = x + size * 0.52f, cy = y + size * 0.46f;
    // u runs along this axis and v across it.
    float ux = 0.62f, uy = -0.78f;  // axis towards the top right
    float len = size * 0.30f, half = size * 0.12f;
    // Two circles of radius k + half centred at v = ±k meet at u = ±len and reach v = ±half,
    // giving a lens 2 * len long and 2 * half wide. For size 40: len 12, half 4.8, k 12.6 and rad
    // 17.4, and 17.4² - 12.6² = 144 = 12².
    float k = (len * len - half * half) / (2 * half);
    float rad = k + half;
    Sdf lens = [=](float px, float py) {
        float dx = px - cx, dy = py - cy;
        float u = dx * ux + dy * uy, v = -dx * uy + dy * ux;
        // A point is inside the lens only where it is inside both circles.
        return std::max(std::hypot(u, v - k) - rad, std::hypot(u, v + k) - rad);
    };
    Fill(img, lens, VGrad(y, y + size, Hex(0xFFFFFF), Hex(0xBFE9FF)));
    // The half-width is kept at least 0.5 units so the shaft still shows on small icons; at size
    // 16 it would otherwise be 0.4.
    float sw = std::max(size * 0.025f, 0.5f);
    // The shaft runs from 1.55 lengths behind the centre to 0.7 ahead. The next fill paints white
    // the part past the lens tail, from 0.95 to 1.55.
    Fill(img, Segment(cx - ux * len * 1.55f, cy - uy * len * 1.55f, cx + ux * len * 0.7f, cy + uy * len * 0.7f, sw),
         Solid(Hex(0x0B2A78, 0.85f)));
    Fill(img, Segment(cx - ux * len * 1.55f, cy - uy * len * 1.55f, cx - ux * len * 0.95f, cy - uy * len * 0.95f,
                      std::max(size * 0.035f, 0.6f)),
         Solid(Hex(0xFFFFFF)));
    Fill(img, Circle(x + size * 0.76f, y + size * 0.74f, size * 0.07f), Solid(Hex(0x7FE7FF)));
}

// The key art in window coordinates (864 x 540), opaque.
Img KeyArt()
{
    // Every pixel is written directly as opaque, so the later shapes blend over a fully covered
    // base.
    Img art(864, 540);
    Lcg rnd{20240615u};
    const float gx = 600, gy = 270;
    for (int py = 0; py < art.h; ++py)
        for (int px = 0; px < art.w; ++px) {
            // Works in the pixel's layout coordinates, so the gradients fall in the same place at
            // both scales.
            const float x = static_cast<float>(px) / g_scale, y = static_cast<float>(py) / g_scale;
            float t = y / 540.0f;
            Rgba c = Mix(Hex(0x12306F), Hex(0x050B22), t);
            // Weighting the vertical offset by 1.15 makes the glow a little wider than tall.
            float d1 = std::hypot(x - gx, (y - gy) * 1.15f);
            // Gaussian falloff: 230 units from the centre the weight is 0.75 * e^-1 ≈ 0.28.
            float glow = 0.75f * std::exp(-(d1 / 230) * (d1 / 230));
            c = Mix(c, Hex(0x2A7DFF), glow);
            float d2 = std::hypot(x - 720.0f, y - 150.0f);
            c = Mix(c, Hex(0x46E3FF), 0.35f * std::exp(-(d2 / 140) * (d2 / 140)));
            // Diagonal light streaks.
            float s = (x * 0.45f + y) / 540.0f;
            float streak = 0;
            for (float o : {0.55f, 0.78f, 1.02f})
                streak += 0.07f * std::exp(-std::pow((s - o) / 0.018f, 2.0f));
            c = Mix(c, Hex(0xBFE6FF), streak);
            art.At(px, py) = {c.r, c.g, c.b, 1};
        }
    // Orbits around the glow.
    for (int i = 0; i < 4; ++i) {
        // Rings at 80, 126, 172 and 218 units, with alpha falling from 0.30 to 0.12.
        float rad = 80 + i * 46.0f;
        Fill(art, Ring(gx, gy, rad, 0.8f), Solid(Hex(0x9FD8FF, 0.30f - i * 0.06f)));
    }
    Fill(art, Ring(gx, gy, 150, 3.0f), [&](float x, float y) {
        float ang = std::atan2(y - gy, x - gx);
        // Alpha follows the sine of the angle, clamped at zero, so only half the ring is lit.
        return Hex(0x7FE7FF, 0.35f * std::max(0.0f, std::sin(ang * 1.0f + 0.6f)));
    });
    // A crystal in the centre of the glow.
    auto crystal = Polygon({{gx, gy - 92}, {gx + 46, gy - 8}, {gx, gy + 84}, {gx - 46, gy - 8}});
    // The halo is the crystal grown by 18 units. Its alpha decays with distance outside the
    // crystal and reaches e^-1 at 6 units.
    Fill(art, Shrink(crystal, -18), [&](float x, float y) {
        float d = crystal(x, y);
        return Hex(0x6FD6FF, 0.25f * std::exp(-std::max(d, 0.0f) / 6));
    });
    Fill(art, crystal, [&](float x, float y) {
        // The gradient spans the crystal's 176-unit height, from gy - 92 to gy + 84, and the right
        // half is darkened.
        Rgba c = Mix(Hex(0xE9FBFF), Hex(0x2A7DFF), (y - (gy - 92)) / 176);
        return x < gx ? c : Mix(c, Hex(0x123A9A), 0.35f);
    });
    Fill(art, Segment(gx, gy - 92, gx, gy + 84, 0.7f), Solid(Hex(0xFFFFFF, 0.6f)));
    // Particles.
    for (int i = 0; i < 140; ++i) {
        // Positions cover x 24..840 and y 56..436, inside the rectangle that Card keeps.
        float x = 24 + rnd.Next() * 816, y = 56 + rnd.Next() * 380;
        float rad = 0.6f + rnd.Next() * 1.6f;
        float a = 0.25f + rnd.Next() * 0.65f;
        // Only a 9 x 9 unit box around each particle is evaluated; the largest radius, 2.2, lies
        // well inside it.
        Fill(art, static_cast<int>(x - 4), static_cast<int>(y - 4), static_cast<int>(x + 5), static_cast<int>(y + 5),
             Circle(x, y, rad), Solid(Hex(0xCFF4FF, a)));
    }
    // Ridges in front, darker towards the bottom where the controls sit.
    auto ridge = [&](float base, float amp, float f1, float f2, Rgba top, Rgba bottom) {
        Fill(art, [=](float x, float y) {
            // Two sines of different frequency make an uneven crest at height ry. ry - y is
            // negative below the crest, so everything under it is filled.
            float ry = base + amp * (0.6f * std::sin(x * f1 + 1.3f) + 0.4f * std::sin(x * f2 + 0.2f));
            return ry - y;
        }, VGrad(base - amp, 540, top, bottom));
    };
    // The second ridge is drawn lower and darker, over the first.
    ridge(392, 26, 0.011f, 0.027f, Hex(0x163A86), Hex(0x071236));
    ridge(432, 18, 0.017f, 0.041f, Hex(0x0C2461), Hex(0x040A1E));
    // Title.
    DrawText(art, "QUILLANE", 58, true, 70, 138, VGrad(138, 200, Hex(0xFFFFFF), Hex(0xBFE9FF)), Hex(0x3FB8FF, 0.9f), 4);
    DrawText(art, "PUBLIC BETA  \xC2\xB7  \xE6\xB5\x8B\xE8\xAF\x95\xE6\x9C\x8D", 16, true, 76, 214, Solid(Hex(0x9FE4FF)));
    Fill(art, Segment(76, 246, 196, 246, 1.0f), Solid(Hex(0x7FE7FF, 0.8f)));
    // A 40-unit emblem under the rule.
    Emblem(art, 76, 268, 40, true);
    return art;
}

// Card with rounded corners and a soft shadow over transparency; the art is read at window
// coordinates offset by dy.
Img Card(const Img& art, int height, int dy, float darken, bool banner)
{
    // The card has the key art's width, and height and dy pick the band of the window it covers.
    // dlg_bkg2 uses 508 and 32, so the card runs from 24 to 484.
    Img out(864, height);
    float top = 56.0f - dy, bottom = 516.0f - dy;
    Sdf card = RoundRect(24, top, 840, bottom, 14);
    const int s = g_scale;
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
            float d = card((x + 0.5f) / s, (y + 0.5f) / s);
            // The shadow outside the card has alpha 0.5 at the edge, falls by e^(-d/6) and is cut
            // off at 24 units.
            if (d > 0)
                out.Over(x, y, Hex(0x000000), 0.5f * std::exp(-d / 6.0f) * (d < 24 ? 1.0f : 0.0f));
        }
    Fill(out, card, [&](float x, float y) {
        // Samples the key art at the same window position: device row y * s plus the dy offset,
        // clamped to the art. darken scales the colour, and alpha stays 1 because the art is
        // opaque.
        const Px& p = art.p[static_cast<size_t>(std::clamp(static_cast<int>(y * s) + dy * s, 0, art.h - 1)) * art.w +
                            std::clamp(static_cast<int>(x * s), 0, art.w - 1)];
        return Rgba{p.r * darken, p.g * darken, p.b * darken, 1};
    });
    // A 1-unit band just inside the edge forms a faint white rim.
    Fill(out, Subtract(card, Shrink(card, 1)), Solid(Hex(0xFFFFFF, 0.14f)));
    if (banner) {
        // The banner fills the card's bottom 80 units; with dy 32 it starts at 404.
        float bt = bottom - 80;
        // bt - y is negative below bt, so the intersection keeps the card below that line. The
        // colour runs left to right across the 816-unit width.
        Fill(out, Intersect(card, [=](float, float y) { return bt - y; }), [=](float x, float) {
            return Mix(Hex(0x0A8FB8, 0.92f), Hex(0x1B3FA8, 0.92f), (x - 24) / 816);
        });
        Fill(out, Intersect(card, Segment(24, bt, 840, bt, 0.6f)), Solid(Hex(0x9FF0FF, 0.7f)));
        float cx = 84, cy = bt + 40;
        Fill(out, Circle(cx, cy, 24), VGrad(cy - 24, cy + 24, Hex(0xFFE687), Hex(0xF2B705)));
        Fill(out, Polygon({{cx + 7, cy - 17}, {cx - 9, cy + 3}, {cx + 2, cy + 2}}), Solid(Hex(0x0B2A78)));
        Fill(out, Polygon({{cx - 7, cy + 17}, {cx + 9, cy - 3}, {cx - 2, cy - 2}}), Solid(Hex(0x0B2A78)));
        DrawText(out, "Talvik\xE5\x8A\xA0\xE9\x80\x9F\xE5\x99\xA8", 24, true, 124, static_cast<int>(bt) + 14,
                 Solid(Hex(0xFFFFFF)));
        DrawText(out, "\xE6\xB8\xB8\xE6\x88\x8F\xE5\x8A\xA0\xE9\x80\x9F  \xC2\xB7  \xE4\xBD\x8E\xE5\xBB\xB6\xE8\xBF\x9F  \xC2\xB7  \xE7\xA8\xB3\xE5\xAE\x9A\xE4\xB8\x8D\xE6\x8E\x89\xE7\xBA\xBF",
                 14, false, 126, static_cast<int>(bt) + 48, Solid(Hex(0xCFF4FF)));
    }
    return out;
}

// Four button frames of 124 x 36: normal, hover, pressed, disabled.
Img Buttons(Rgba top, Rgba bottom, Rgba border)
{
    Img img(496, 36);
    for (int f = 0; f < 4; ++f) {
        float x0 = f * 124.0f;
        // An octagon with 8-unit chamfered corners, inset half a unit, placed f * 124 units along.
        auto shape = Polygon({{x0 + 8.5f, 0.5f}, {x0 + 115.5f, 0.5f}, {x0 + 123.5f, 8.5f}, {x0 + 123.5f, 27.5f},
                              {x0 + 115.5f, 35.5f}, {x0 + 8.5f, 35.5f}, {x0 + 0.5f, 27.5f}, {x0 + 0.5f, 8.5f}});
        Rgba t = top, b = bottom, e = border;
        switch (f) {
        case 1:  // hover: lighter
            t = Mix(top, Hex(0xFFFFFF), 0.45f);
            b = Mix(bottom, Hex(0xFFFFFF), 0.3f);
            break;
        case 2:  // pressed: darker, gradient turned over
            // Pressed swaps the ends, so its gradient runs the other way.
            t = Mix(bottom, Hex(0x000000), 0.12f);
            b = Mix(top, Hex(0x000000), 0.05f);
            e = Mix(border, Hex(0x000000), 0.25f);
            break;
        case 3: {  // disabled: grey and faded
            auto grey = [](Rgba c) {
                // Grey by weighted luminance: white gives 0.3 + 0.59 + 0.11 = 1, and pure red
                // gives 0.3.
                float l = 0.3f * c.r + 0.59f * c.g + 0.11f * c.b;
                return Rgba{l, l, l, 0.55f};
            };
            t = grey(top);
            b = grey(bottom);
            e = grey(border);
            break;
        }
        default:
            break;
        }
        Fill(img, shape, VGrad(0, 36, t, b));
        // A border band 1.2 units wide inside the outline.
        Fill(img, Subtract(shape, Shrink(shape, 1.2f)), Solid(e));
        // Intersecting with y - 3 keeps the inner shape above y = 3, a top highlight that is
        // weaker when pressed and absent when disabled.
        if (f != 3)
            Fill(img, Intersect(Shrink(shape, 1.2f), [](float, float y) { return y - 3.0f; }),
                 Solid(Hex(0xFFFFFF, f == 2 ? 0.15f : 0.55f)));
        // Hover adds a second inner band, between 1.2 and 2.4 units in.
        if (f == 1)
            Fill(img, Subtract(Shrink(shape, 1.2f), Shrink(shape, 2.4f)), Solid(Hex(0xFFFFFF, 0.7f)));
    }
    return img;
}

// Four 24 x 24 frames of a white glyph: 0 dimmed, 1 normal, 2 hover, 3 pressed.
Img Glyphs(const std::function<Sdf(float)>& glyph)
{
    Img img(96, 24);
    // Per-frame glyph alpha and back-circle alpha; frames 0 and 1 get no circle.
    const float alpha[4] = {0.35f, 0.85f, 1.0f, 0.8f};
    const float back[4] = {0, 0, 0.18f, 0.3f};
    for (int f = 0; f < 4; ++f) {
        float x0 = f * 24.0f;
        if (back[f] > 0)
            Fill(img, Circle(x0 + 12, 12, 11.5f), Solid(Hex(0xFFFFFF, back[f])));
        // The callback receives the frame's left edge and places its shape relative to it.
        Fill(img, glyph(x0), Solid(Hex(0xFFFFFF, alpha[f])));
    }
    return img;
}

Img Folders()
{
    Img img(112, 28);
    const unsigned colors[4] = {0x3D8BFF, 0x6FAEFF, 0x2A67CC, 0x7F8AA0};
    const float alpha[4] = {1, 1, 1, 0.6f};
    for (int f = 0; f < 4; ++f) {
        float x0 = f * 28.0f;
        // Frames 1 and 2 get a light backdrop, stronger on frame 2.
        if (f == 1 || f == 2)
            Fill(img, RoundRect(x0 + 1, 1, x0 + 27, 27, 5), Solid(Hex(0xFFFFFF, f == 1 ? 0.12f : 0.2f)));
        Rgba c = Hex(colors[f], alpha[f]);
        // Each Mix target takes c's alpha, so the faded last frame stays at 0.6 throughout.
        Fill(img, RoundRect(x0 + 5, 7, x0 + 14, 12, 1.5f), Solid(Mix(c, Hex(0x0B2A78, c.a), 0.2f)));
        Fill(img, RoundRect(x0 + 5, 9, x0 + 23, 21, 2), VGrad(9, 21, Mix(c, Hex(0xFFFFFF, c.a), 0.25f), c));
        Fill(img, RoundRect(x0 + 5, 12, x0 + 23, 21, 2), VGrad(12, 21, Mix(c, Hex(0xFFFFFF, c.a), 0.45f), c));
    }
    return img;
}

Img Edits()
{
    Img img(144, 36);
    const Rgba fill[4] = {Hex(0x0A1E50, 0.72f), Hex(0x0E2761, 0.78f), Hex(0x0E2761, 0.85f), Hex(0x28324A, 0.6f)};
    const Rgba edge[4] = {Hex(0x5A96FF, 0.6f), Hex(0x7FB4FF, 0.9f), Hex(0x7FE7FF, 1.0f), Hex(0x808896, 0.6f)};
    for (int f = 0; f < 4; ++f) {
        float x0 = f * 36.0f;
        auto shape = RoundRect(x0 + 0.5f, 0.5f, x0 + 35.5f, 35.5f, 4);
        Fill(img, shape, Solid(fill[f]));
        // A 1-unit edge inside each field's outline.
        Fill(img, Subtract(shape, Shrink(shape, 1)), Solid(edge[f]));
    }
    return img;
}

bool FindFont(std::string* file, int* index)
{
    if (!FcInit())
        return false;
    // Asks fontconfig for a font matching the zh-cn language and applies the configured and
    // default substitutions before matching.
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(":lang=zh-cn"));
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult r;
    FcPattern* m = FcFontMatch(nullptr, pat, &r);
    FcPatternDestroy(pat);
    if (!m)
        return false;
    FcChar8* path = nullptr;
    FcLangSet* langs = nullptr;
    // FcFontMatch returns its best match even when no font covers the language, so the match's
    // language set is checked. A face that differs only in territory still passes.
    bool ok = FcPatternGetString(m, FC_FILE, 0, &path) == FcResultMatch &&
              FcPatternGetLangSet(m, FC_LANG, 0, &langs) == FcResultMatch &&
              FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>("zh-cn")) != FcLangDifferentLang;
    // path points into m, so it is copied into the string before m is destroyed.
    if (ok) {
        *file = reinterpret_cast<const char*>(path);
        // A face with no index is taken as the first in its file.
        if (FcPatternGetInteger(m, FC_INDEX, 0, index) != FcResultMatch)
            *index = 0;
    }
    FcPatternDestroy(m);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_art <out-dir>\n");
        return 2;
    }
    const std::string base = argv[1];
    // The font is found before any drawing because TextMask reopens g_fontFile on every call.
    if (!FindFont(&g_fontFile, &g_fontIndex)) {
        std::fprintf(stderr, "make_art: no font for zh-cn (fontconfig \":lang=zh-cn\"); install fonts-wqy-microhei\n");
        return 1;
    }
    // SDL_Init(0) starts no subsystems; only surfaces, PNG saving and TTF are used.
    if (SDL_Init(0) != 0 || TTF_Init() != 0) {
        std::fprintf(stderr, "make_art: SDL start failed\n");
        return 1;
    }
    bool ok = true;
    // g_scale is global state read by Img, Fill, DrawMask and OpenFont. Each pass therefore sets
    // it first and redraws the key art at that scale.
    for (int scale : {1, 2}) {
        g_scale = scale;
        const std::string dir = scale == 1 ? base : base + "/2x";
        // Creates the 2x folder if needed. A mkdir error, including one for an existing folder, is
        // ignored, and a later Save reports any real failure.
        if (scale != 1)
            mkdir(dir.c_str(), 0755);
        Img art = KeyArt();
        // ok &= keeps going after a failure, so every image is attempted and the exit code carries
        // the result.
        ok &= Save(Card(art, 540, 0, 1.0f, false), dir + "/dlg_bkg1.png");
        ok &= Save(Card(art, 508, 32, 0.55f, true), dir + "/dlg_bkg2.png");
        ok &= Save(Buttons(Hex(0xFFF6C8), Hex(0xF3D271), Hex(0xC79A2E)), dir + "/btn_bkg1.png");
        ok &= Save(Buttons(Hex(0xD8FAFF), Hex(0x86DDF0), Hex(0x3E9FBF)), dir + "/btn_bkg2.png");
        ok &= Save(Glyphs([](float x0) {
                       auto a = Segment(x0 + 7.5f, 7.5f, x0 + 16.5f, 16.5f, 1.1f);
                       auto b = Segment(x0 + 16.5f, 7.5f, x0 + 7.5f, 16.5f, 1.1f);
                       return Sdf([=](float x, float y) { return std::min(a(x, y), b(x, y)); });
                   }),
                   dir + "/btn_close.png");
        ok &= Save(Glyphs([](float x0) { return Segment(x0 + 7, 12, x0 + 17, 12, 1.1f); }), dir + "/btn_min.png");
        ok &= Save(Folders(), dir + "/btn_select_folder.png");
        ok &= Save(Edits(), dir + "/edit_bkg.png");
        {
            Img track(316, 6);
            Fill(track, RoundRect(0, 0, 316, 6, 3), Solid(Hex(0xFFFFFF, 0.2f)));
            ok &= Save(track, dir + "/progress_bkgnd.png");
            Img fill(147, 6);
            Fill(fill, RoundRect(0, 0, 147, 6, 3), VGrad(0, 6, Hex(0xFFF4C0), Hex(0xFFCF3A)));
            ok &= Save(fill, dir + "/progress_frgnd.png");
        }
        {
            Img done(128, 32);
            const std::string text = "\xE5\xAE\x89\xE8\xA3\x85\xE5\xAE\x8C\xE6\x88\x90";
            int w = TextWidth(text, 24, true);
            // The text is centred in device pixels from the measured width and placed one layout
            // unit down, hence DrawTextPx.
            DrawTextPx(done, text, 24, true, (done.w - w) / 2, g_scale, Solid(Hex(0xFFFFFF)), Hex(0x2A7DFF, 0.9f), 2);
            ok &= Save(done, dir + "/download_complete.png");
        }
        {
            Img logo(271, 56);
            Emblem(logo, 4, 4, 48, true);
            DrawText(logo, "QUILLANE", 30, true, 64, 9, Solid(Hex(0xFFFFFF)), Hex(0x2A7DFF, 0.8f), 2);
            ok &= Save(logo, dir + "/game_logo1.png");
        }
        {
            Img box(360, 200);
            auto shape = RoundRect(0.5f, 0.5f, 359.5f, 199.5f, 12);
            Fill(box, shape, VGrad(0, 200, Hex(0x1E56BD), Hex(0x0B2566)));
            // A faint disc, centred above the box and clipped to it.
            Fill(box, Intersect(shape, Circle(300, -40, 170)), Solid(Hex(0x6FD6FF, 0.10f)));
            Fill(box, Subtract(shape, Shrink(shape, 1)), Solid(Hex(0x8CBEFF, 0.65f)));
            ok &= Save(box, dir + "/message_box_bkg.png");
        }
        // Icons are drawn at their own pixel sizes, so the second pass ends here.
        if (scale != 1)
            continue;  // the icons carry their own sizes
        {
            // Icon: PNG images of every size in one ICO file.
            const int sizes[] = {16, 20, 24, 32, 40, 48, 64};
            // Each size is saved to a temporary PNG and read back, because the ICO file embeds
            // whole PNG files.
            std::vector<std::vector<unsigned char>> pngs;
            for (int s : sizes) {
                Img icon(s, s);
                Emblem(icon, 0, 0, static_cast<float>(s), true);
                std::string tmp = dir + "/.icon_tmp.png";
                ok &= Save(icon, tmp);
                pngs.push_back(ReadFile(tmp));
                std::remove(tmp.c_str());
            }
            // ICO header: two reserved bytes, type 1, then the image count as a 16-bit
            // little-endian number, here 7.
            std::vector<unsigned char> ico = {0, 0, 1, 0, static_cast<unsigned char>(pngs.size()), 0};
            // Image data starts after the 6-byte header and one 16-byte entry per image: 6 + 16 *
            // 7 = 118.
            size_t offset = 6 + 16 * pngs.size();
            auto put32 = [&](size_t v) {
                // Little-endian, lowest byte first.
                for (int i = 0; i < 4; ++i)
                    ico.push_back(static_cast<unsigned char>(v >> (8 * i)));
            };
            for (size_t i = 0; i < pngs.size(); ++i) {
                // Directory entry: one byte each for width and height, no palette, a reserved
                // byte, one plane and 32 bits per pixel, followed by size and offset.
                ico.insert(ico.end(), {static_cast<unsigned char>(sizes[i]), static_cast<unsigned char>(sizes[i]), 0, 0, 1, 0, 32, 0});
                put32(pngs[i].size());
                put32(offset);
                // Each offset is the previous one plus that image's size, matching the order in
                // which the data is appended below.
                offset += pngs[i].size();
            }
            for (auto& p : pngs)
                ico.insert(ico.end(), p.begin(), p.end());
            std::ofstream out(dir + "/icon_logo.ico", std::ios::binary);
            out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
            ok &= static_cast<bool>(out);
        }
        {
            // The same emblem at the desktop's icon sizes (hicolor theme), installed by the package.
            const int sizes[] = {16, 32, 48, 64, 128, 256};
            // Writes sizes 16 to 256 as separate PNG files named by their size.
            const std::string icons = dir + "/icons";
            mkdir(icons.c_str(), 0755);
            for (int s : sizes) {
                Img icon(s, s);
                Emblem(icon, 0, 0, static_cast<float>(s), true);
                ok &= Save(icon, icons + "/quillane-" + std::to_string(s) + ".png");
            }
        }
    }
    TTF_Quit();
    SDL_Quit();
    // Exits 0 only when every image was written.
    return ok ? 0 : 1;
}
