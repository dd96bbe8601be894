/*
 * Decodes images, loads and draws image skins, draws on a window canvas, and measures and wraps
 * text. SkinTable::Load builds a Skin from each child element, with images from App::LoadImage.
 * Skin::Draw picks the frame for a widget state and draws it whole, or as nine parts, through
 * Canvas::DrawImage. Canvas caches one texture per Image, multiplies layout units by its scale,
 * and keeps a stack of clip rectangles that are intersected together. TextWidth and WrapText
 * measure with the scaled font when the app scale is not 1, so layout matches what DrawText
 * renders.
 */
#include <SDL_image.h>
#include <pugixml.hpp>

#include <algorithm>

#include "kit/internal.h"

namespace kit {

SurfacePtr DecodeImage(std::span<const std::uint8_t> data)
{
    SDL_RWops* rw = SDL_RWFromConstMem(data.data(), static_cast<int>(data.size()));
    if (!rw)
        return nullptr;
    // A freesrc of 1 makes SDL_image close rw whether or not decoding succeeds.
    SurfacePtr raw(IMG_Load_RW(rw, 1));
    if (!raw)
        return nullptr;
    // The decoded surface is freed once converted; a failed conversion returns null.
    return SurfacePtr(SDL_ConvertSurfaceFormat(raw.get(), SDL_PIXELFORMAT_ARGB8888, 0));
}

int Skin::FrameFor(WidgetState s) const
{
    int idx = static_cast<int>(s);
    // The widget state indexes stateMap, or is used directly. The result is clamped to the frames
    // present, so with states 3, state index 3 draws frame 2.
    int frame = hasStateMap ? stateMap[idx] : idx;
    return std::clamp(frame, 0, std::max(states - 1, 0));
}

Size Skin::FrameSize() const
{
    if (!image)
        return {};
    // Frames lie side by side, so a 120-pixel-wide image with 4 states has frames 30 wide; any
    // remainder columns are never drawn.
    return {image->Width() / std::max(states, 1), image->Height()};
}

void Skin::Draw(Canvas& canvas, const Rect& dst, WidgetState s) const
{
    if (!image || dst.Width() <= 0 || dst.Height() <= 0)
        return;
    Size fs = FrameSize();
    int fx = FrameFor(s) * fs.width;
    if (kind == Kind::ImgList) {
        canvas.DrawImage(image, SDL_Rect{fx, 0, fs.width, fs.height},
                         SDL_Rect{dst.left, dst.top, dst.Width(), dst.Height()});
        return;
    }
    // Nine parts; margins shrink together when the target is smaller than both of them.
    auto fit = [](int a, int b, int room) {
        if (a + b <= room)
            return std::pair{a, b};
        int na = a + b > 0 ? room * a / (a + b) : 0;
        return std::pair{na, room - na};
    };
    auto [l, r] = fit(margin.left, margin.right, std::min(dst.Width(), fs.width));
    auto [t, b] = fit(margin.top, margin.bottom, std::min(dst.Height(), fs.height));
    // Column boundaries in the source frame and the target; only the middle column and row change
    // size, while the corners keep their margin sizes.
    int sx[4] = {fx, fx + l, fx + fs.width - r, fx + fs.width};
    int sy[4] = {0, t, fs.height - b, fs.height};
    int dx[4] = {dst.left, dst.left + l, dst.right - r, dst.right};
    int dy[4] = {dst.top, dst.top + t, dst.bottom - b, dst.bottom};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            SDL_Rect src{sx[col], sy[row], sx[col + 1] - sx[col], sy[row + 1] - sy[row]};
            SDL_Rect to{dx[col], dy[row], dx[col + 1] - dx[col], dy[row + 1] - dy[row]};
            // Parts with no width or height are skipped, such as every edge part when the margins
            // are 0.
            if (src.w > 0 && src.h > 0 && to.w > 0 && to.h > 0)
                canvas.DrawImage(image, src, to);
        }
}

namespace {

bool Fail(std::string* error, std::string why)
{
    if (error)
        *error = std::move(why);
    return false;
}

// Splits at sep and ignores spaces, so "0 - 1-1-2" gives {0,1,1,2}. If any piece is empty or not
// wholly an integer, such as "3x", the whole result is empty.
std::vector<int> Ints(std::string_view s, char sep)
{
    std::vector<int> out;
    std::string item;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            try {
                size_t used = 0;
                out.push_back(std::stoi(item, &used));
                if (used != item.size())
                    return {};
            } catch (...) {
                return {};
            }
            item.clear();
        } else if (s[i] != ' ') {
            item.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

// Each child element becomes one skin. The first error stops loading, but skins already stored
// stay in the table. A later skin with the same name replaces an earlier one.
bool SkinTable::Load(const pugi::xml_node& node, std::string* error)
{
    App* app = App::Instance();
    for (pugi::xml_node n : node.children()) {
        auto skin = std::make_unique<Skin>();
        std::string_view tag = n.name();
        if (tag == "imglist")
            skin->kind = Skin::Kind::ImgList;
        else if (tag == "imgframe")
            skin->kind = Skin::Kind::ImgFrame;
        else
            return Fail(error, "unknown skin kind <" + std::string(tag) + ">");
        for (pugi::xml_attribute a : n.attributes()) {
            std::string_view an = a.name();
            std::string_view v = a.value();
            if (an == "name") {
                skin->name = v;
            } else if (an == "src") {
                // Without an App instance there is no image, and the skin fails to load.
                skin->image = app ? app->LoadImage(v) : nullptr;
                if (!skin->image)
                    return Fail(error, "skin image \"" + std::string(v) + "\" not found or not decodable");
            } else if (an == "states") {
                auto n = Ints(v, ',');
                if (n.size() != 1 || n[0] < 1)
                    return Fail(error, "bad states \"" + std::string(v) + "\"");
                skin->states = n[0];
            } else if (an == "stateMap") {
                auto m = Ints(v, '-');
                if (m.size() != 4)
                    return Fail(error, "bad stateMap \"" + std::string(v) + "\"");
                std::copy(m.begin(), m.end(), skin->stateMap);
                skin->hasStateMap = true;
            } else if (an == "margin" && skin->kind == Skin::Kind::ImgFrame) {
                auto m = Ints(v, ',');
                // Two values give left and top, which are repeated for right and bottom: "4,6"
                // becomes {4,6,4,6}.
                if (m.size() == 2)
                    skin->margin = {m[0], m[1], m[0], m[1]};
                else if (m.size() == 4)
                    skin->margin = {m[0], m[1], m[2], m[3]};
                else
                    return Fail(error, "bad margin \"" + std::string(v) + "\"");
            } else {
                return Fail(error, "skin \"" + skin->name + "\": unknown attribute \"" + std::string(an) + "\"");
            }
        }
        if (skin->name.empty() || !skin->image)
            return Fail(error, "a skin needs a name and an image");
        // The check runs after all attributes have been read, so "states" may come before or after
        // "stateMap".
        for (int f : skin->stateMap)
            if (skin->hasStateMap && (f < 0 || f >= skin->states))
                return Fail(error, "skin \"" + skin->name + "\": stateMap names a missing frame");
        std::string name = skin->name;
        m_skins[name] = std::move(skin);
    }
    return true;
}

const Skin* SkinTable::Find(std::string_view name) const
{
    auto it = m_skins.find(name);
    return it == m_skins.end() ? nullptr : it->second.get();
}

// The cache is keyed by the Image's address and belongs to this canvas's renderer. A failed
// creation is cached as null and is not tried again.
SDL_Texture* Canvas::TextureOf(const Image* image)
{
    auto it = m_textures.find(image);
    if (it != m_textures.end())
        return it->second.get();
    TexturePtr t(SDL_CreateTextureFromSurface(m_renderer, image->Surface()));
    if (t)
        SDL_SetTextureBlendMode(t.get(), SDL_BLENDMODE_BLEND);
    SDL_Texture* raw = t.get();
    m_textures.emplace(image, std::move(t));
    return raw;
}

bool Image::SetDouble(std::unique_ptr<Image> d)
{
    // When d is refused, it is destroyed here.
    if (!d || d->Width() != 2 * Width() || d->Height() != 2 * Height())
        return false;
    m_double = std::move(d);
    return true;
}

void Canvas::DrawImage(const Image* image, const SDL_Rect& src, const SDL_Rect& dst)
{
    if (m_scale == 1) {
        if (SDL_Texture* t = TextureOf(image))
            SDL_RenderCopy(m_renderer, t, &src, &dst);
        return;
    }
    const SDL_Rect to = ToDevice(dst);
    // The double art is addressed with the source rectangle doubled, so (3,0,10,10) becomes
    // (6,0,20,20); otherwise the ordinary art is stretched to the device rectangle.
    if (m_scale == 2 && image->Double()) {
        const SDL_Rect from{src.x * 2, src.y * 2, src.w * 2, src.h * 2};
        if (SDL_Texture* t = TextureOf(image->Double()))
            SDL_RenderCopy(m_renderer, t, &from, &to);
    } else if (SDL_Texture* t = TextureOf(image)) {
        SDL_RenderCopy(m_renderer, t, &src, &to);  // no finer art: stretched
    }
}

void Canvas::FillRect(const Rect& r, Color c)
{
    // Blending makes c.a the fill's opacity.
    SDL_SetRenderDrawBlendMode(m_renderer, SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(m_renderer, c.r, c.g, c.b, c.a);
    SDL_Rect sr = ToDevice(SDL_Rect{r.left, r.top, r.Width(), r.Height()});
    SDL_RenderFillRect(m_renderer, &sr);
}

void Canvas::DrawText(TTF_Font* font, const std::string& utf8, int x, int y, Color c)
{
    if (!font || utf8.empty())
        return;
    if (m_scale != 1)
        font = KitImpl().ScaledFont(font);
    // Glyphs are rendered opaque, and the texture's alpha modulation applies c.a. Only the
    // position is multiplied by the scale; the surface from the scaled font is already in device
    // pixels.
    SurfacePtr s(TTF_RenderUTF8_Blended(font, utf8.c_str(), SDL_Color{c.r, c.g, c.b, 255}));
    if (!s)
        return;
    TexturePtr t(SDL_CreateTextureFromSurface(m_renderer, s.get()));
    if (!t)
        return;
    SDL_SetTextureBlendMode(t.get(), SDL_BLENDMODE_BLEND);
    SDL_SetTextureAlphaMod(t.get(), c.a);
    SDL_Rect dst{x * m_scale, y * m_scale, s->w, s->h};
    SDL_RenderCopy(m_renderer, t.get(), nullptr, &dst);
}

void Canvas::PushClip(const Rect& r)
{
    // Negative sizes become 0, and the new clip is intersected with the one on top of the stack,
    // so nested clips can only shrink.
    SDL_Rect c = ToDevice(SDL_Rect{r.left, r.top, std::max(r.Width(), 0), std::max(r.Height(), 0)});
    if (!m_clips.empty()) {
        SDL_Rect out;
        if (!SDL_IntersectRect(&c, &m_clips.back(), &out))
            out = SDL_Rect{0, 0, 0, 0};
        c = out;
    }
    m_clips.push_back(c);
    if (c.w == 0 || c.h == 0)
        c = SDL_Rect{-1, -1, 1, 1};  // an empty clip would mean "no clip" to SDL
    SDL_RenderSetClipRect(m_renderer, &c);
}

void Canvas::PopClip()
{
    // Popping restores the enclosing clip, or removes clipping when the stack becomes empty.
    if (!m_clips.empty())
        m_clips.pop_back();
    if (m_clips.empty())
        SDL_RenderSetClipRect(m_renderer, nullptr);
    else
        SDL_RenderSetClipRect(m_renderer, &m_clips.back());
}

int TextWidth(TTF_Font* font, const std::string& utf8)
{
    int w = 0;
    int h = 0;
    // Scaled, text is drawn with the larger font: measure that one, so carets and neighbours
    // line up with the glyphs drawn (hinted widths do not double exactly).
    const int scale = App::Instance() ? KitImpl().scale : 1;
    if (scale != 1)
        font = KitImpl().ScaledFont(font);
    if (!font || utf8.empty() || TTF_SizeUTF8(font, utf8.c_str(), &w, &h) != 0)
        return 0;
    return (w + scale - 1) / scale;
}

namespace {

bool IsCjk(char32_t cp)
{
    // Every code point from 0x20000 upward counts as CJK, along with the listed BMP ranges.
    return (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFF00 && cp <= 0xFFEF) || cp >= 0x20000;
}

// Byte length of the UTF-8 sequence starting at s[i], and its code point.
size_t Next(const std::string& s, size_t i, char32_t& cp)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. A stray continuation byte or an unknown lead counts as one
    // byte with its own value, and a sequence cut off at the end is shortened. The mask 0x7F >>
    // len keeps 0x1F, 0x0F or 0x07 of the lead.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    len = std::min(len, s.size() - i);
    cp = len == 1 ? c : (c & (0x7F >> len));
    for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

void WrapParagraph(TTF_Font* font, const std::string& para, int maxWidth, std::vector<std::string>& out)
{
    // Units: one CJK character, a run of spaces, or a run of other characters.
    std::vector<std::string> units;
    // For example, "ab  cd中" yields the units "ab", "  ", "cd" and "中".
    for (size_t i = 0; i < para.size();) {
        char32_t cp;
        size_t len = Next(para, i, cp);
        bool space = cp == ' ';
        if (IsCjk(cp) || units.empty()) {
            units.push_back(para.substr(i, len));
        } else {
            char32_t last;
            const std::string& u = units.back();
            // Steps back from the unit's last byte over continuation bytes to the lead byte of its
            // final character.
            size_t p = u.size() - 1;
            while (p > 0 && (static_cast<unsigned char>(u[p]) & 0xC0) == 0x80)
                --p;
            Next(u, p, last);
            bool lastSpace = last == ' ';
            if (IsCjk(last) || lastSpace != space)
                units.push_back(para.substr(i, len));
            else
                units.back() += para.substr(i, len);
        }
        i += len;
    }
    std::string line;
    bool wrapped = false;
    // Trailing spaces are trimmed from each finished line, and wrapped is set, so space units that
    // would start the following lines are skipped.
    auto flush = [&] {
        wrapped = true;
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out.push_back(line);
        line.clear();
    };
    for (const std::string& u : units) {
        bool space = u[0] == ' ';
        // Leading spaces survive only on the paragraph's first line.
        if (line.empty() && space && wrapped)
            continue;
        if (TextWidth(font, line + u) <= maxWidth) {
            line += u;
            continue;
        }
        // A space run that does not fit ends the line and is dropped itself.
        if (space) {
            flush();
            continue;
        }
        if (!line.empty())
            flush();
        if (TextWidth(font, u) <= maxWidth) {
            line = u;
            continue;
        }
        // A word wider than the line: break it by characters.
        for (size_t i = 0; i < u.size();) {
            char32_t cp;
            size_t len = Next(u, i, cp);
            std::string piece = u.substr(i, len);
            if (!line.empty() && TextWidth(font, line + piece) > maxWidth)
                flush();
            line += piece;
            i += len;
        }
    }
    // Guarantees at least one line, even when the paragraph produced only spaces that were trimmed
    // away.
    if (!line.empty() || !wrapped)
        flush();
}

}  // namespace

// Each '\n' starts a paragraph and a trailing '\r' is dropped, so "a\r\n" gives the lines "a" and
// "". Empty paragraphs, and every paragraph when maxWidth is negative, pass through unwrapped.
std::vector<std::string> WrapText(TTF_Font* font, const std::string& utf8, int maxWidth)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t nl = utf8.find('\n', start);
        std::string para = utf8.substr(start, nl == std::string::npos ? nl : nl - start);
        if (!para.empty() && para.back() == '\r')
            para.pop_back();
        if (maxWidth < 0 || para.empty()) {
            lines.push_back(para);
        } else {
            std::vector<std::string> wrapped;
            WrapParagraph(font, para, maxWidth, wrapped);
            lines.insert(lines.end(), wrapped.begin(), wrapped.end());
        }
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace kit
