/*
 * A single-line text box and its right-click menu. Edit keeps the text as UTF-16 with an anchor
 * and a caret index (the selection lies between them), a horizontal scroll offset and inset
 * margins; every edit goes through ReplaceSelection, which rewrites the text, collapses the
 * selection, scrolls the caret into view and can notify the host window. Mouse, key and text-input
 * events come from HostWindow; the menu is a HostWindow overlay that calls Edit members through
 * pointers and closes by returning false from its handlers.
 */
#include <algorithm>
#include <charconv>

#include "kit/host_window.h"
#include "kit/internal.h"
#include "kit/widgets.h"

namespace kit {

namespace {

// UTF-16 low surrogates (0xDC00..0xDFFF) are the second half of a pair; caret and anchor are kept
// off them so a pair is never split.
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c < 0xE000; }

// The edit box's context menu, drawn over the window.
class EditMenu : public HostWindow::Overlay {
public:
    // One menu row; the enabled state is taken once, when the menu opens, and is not refreshed
    // while it stays open.
    struct Item {
        const char* label;  // nullptr: separator
        bool enabled;
        void (Edit::*action)();
    };

    // Height is both paddings plus each row: 2*3 + 5*24 + 9 = 135. The flip is per axis: in a
    // 400-wide window a click at x=300 gives 300+132 > 400, so left = 168.
    EditMenu(Edit& edit, int x, int y, Size window) : m_edit(edit)
    {
        bool sel = edit.SelectionStart() != edit.SelectionEnd();
        char* clip = SDL_GetClipboardText();
        bool canPaste = clip && *clip;
        SDL_free(clip);
        bool any = !edit.Text().empty();
        m_items = {{"cut", sel && edit.IsEnabled(), &Edit::Cut},
                   {"copy", sel, &Edit::Copy},
                   {"paste", canPaste && edit.IsEnabled(), &Edit::Paste},
                   {"delete", sel && edit.IsEnabled(), &Edit::DeleteSelection},
                   {nullptr, false, nullptr},
                   {"select all", any, &Edit::SelectAll}};
        int h = 2 * kPad;
        for (const Item& it : m_items)
            h += it.label ? kItemH : kSepH;
        // Open below and right of the pointer, flipped to stay inside the window.
        int left = x + kWidth <= window.width ? x : std::max(0, x - kWidth);
        int top = y + h <= window.height ? y : std::max(0, y - h);
        m_bounds = {left, top, left + kWidth, top + h};
    }

    Rect Bounds() const override { return m_bounds; }

    // Separators show up as empty strings, keeping positions aligned with m_items.
    std::vector<std::string> Items() const override
    {
        std::vector<std::string> out;
        for (const Item& it : m_items)
            out.push_back(it.label ? it.label : "");
        return out;
    }

    // The first row with that label; separators never match.
    std::optional<Rect> ItemRect(std::string_view label) const override
    {
        for (size_t i = 0; i < m_items.size(); ++i)
            if (m_items[i].label && label == m_items[i].label)
                return ItemRect(i);
        return std::nullopt;
    }

    bool ItemEnabled(std::string_view label) const override
    {
        for (const Item& it : m_items)
            if (it.label && label == it.label)
                return it.enabled;
        return false;
    }

    // Rows are stacked from the top padding and inset 1 from the border; an index past the end
    // gives an empty Rect.
    Rect ItemRect(size_t index) const
    {
        int y = m_bounds.top + kPad;
        for (size_t i = 0; i < m_items.size(); ++i) {
            int h = m_items[i].label ? kItemH : kSepH;
            if (i == index)
                return {m_bounds.left + 1, y, m_bounds.right - 1, y + h};
            y += h;
        }
        return {};
    }

    void Paint(Canvas& canvas) override
    {
        // The outer fill shows only as the 1-unit border left around the inner fill.
        canvas.FillRect(m_bounds, Color{0x60, 0x60, 0x60, 255});
        canvas.FillRect({m_bounds.left + 1, m_bounds.top + 1, m_bounds.right - 1, m_bounds.bottom - 1},
                        Color{0xF5, 0xF5, 0xF5, 255});
        TTF_Font* font = KitImpl().Font(FontSpec{-2});
        for (size_t i = 0; i < m_items.size(); ++i) {
            Rect r = ItemRect(i);
            const Item& it = m_items[i];
            if (!it.label) {
                canvas.FillRect({r.left + 4, r.top + kSepH / 2, r.right - 4, r.top + kSepH / 2 + 1},
                                Color{0xC8, 0xC8, 0xC8, 255});
                continue;
            }
            // Disabled rows never show the hover highlight.
            if (static_cast<int>(i) == m_hover && it.enabled)
                canvas.FillRect(r, Color{0xCC, 0xE4, 0xF7, 255});
            Color fg = it.enabled ? Color{0x10, 0x10, 0x10, 255} : Color{0xA0, 0xA0, 0xA0, 255};
            int th = font ? TTF_FontHeight(font) : 0;
            canvas.DrawText(font, it.label, r.left + 12, r.top + (r.Height() - th) / 2, fg);
        }
    }

    // True keeps the menu open; false makes HostWindow close it. When rows overlap the pointer,
    // the last one wins.
    bool OnMouse(const MouseEvent& e) override
    {
        int index = -1;
        for (size_t i = 0; i < m_items.size(); ++i)
            if (m_items[i].label && ItemRect(i).Contains(e.x, e.y))
                index = static_cast<int>(i);
        switch (e.type) {
        case MouseEvent::Type::Move:
            if (index != m_hover) {
                // The menu is painted by the host window, so invalidating the edit is what gets
                // the new highlight redrawn.
                m_hover = index;
                m_edit.Invalidate();
            }
            return true;
        case MouseEvent::Type::Down:
            return m_bounds.Contains(e.x, e.y);  // a press outside closes the menu
        case MouseEvent::Type::Up:
            // Releasing over an enabled row runs its action through the member pointer and then
            // closes the menu; releasing elsewhere keeps it open.
            if (index >= 0 && m_items[index].enabled) {
                (m_edit.*m_items[index].action)();
                return false;
            }
            return true;
        default:
            return true;
        }
    }

    // Escape closes the menu; every other key is taken by it and goes no further.
    bool OnKey(const KeyEvent& e) override { return e.key != SDLK_ESCAPE; }

private:
    static constexpr int kWidth = 132;
    static constexpr int kItemH = 24;
    static constexpr int kSepH = 9;
    static constexpr int kPad = 3;
    Edit& m_edit;
    std::vector<Item> m_items;
    Rect m_bounds;
    int m_hover = -1;
};

// Accepts only "1" or "0"; on anything else out is left unchanged.
bool ParseBool(std::string_view v, bool& out)
{
    if (v == "1" || v == "0") {
        out = v == "1";
        return true;
    }
    return false;
}

}  // namespace

// "inset" is exactly four comma-separated integers in left, top, right, bottom order: "4,2,4,2"
// sets all four, "1,2,3" or an empty part is Bad. Names not handled here go to
// Widget::SetAttribute, which decides between Ok, Bad and Unknown.
Widget::AttrResult Edit::SetAttribute(std::string_view name, std::string_view value)
{
    if (name == "inset") {
        int v[4];
        size_t n = 0;
        std::string_view rest = value;
        while (n < 4) {
            size_t comma = rest.find(',');
            std::string_view part = rest.substr(0, comma);
            auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v[n]);
            if (ec != std::errc() || p != part.data() + part.size() || part.empty())
                return AttrResult::Bad;
            ++n;
            if (comma == std::string_view::npos)
                break;
            rest = rest.substr(comma + 1);
        }
        if (n != 4)
            return AttrResult::Bad;
        m_inset = {v[0], v[1], v[2], v[3]};
        return AttrResult::Ok;
    }
    if (name == "transparent") {
        // The edit draws no background of its own; only "1" is supported.
        return value == "1" ? AttrResult::Ok : AttrResult::Bad;
    }
    if (name == "autoSel")
        return ParseBool(value, m_autoSel) ? AttrResult::Ok : AttrResult::Bad;
    if (name == "notifyChange")
        return ParseBool(value, m_notifyChange) ? AttrResult::Ok : AttrResult::Bad;
    return Widget::SetAttribute(name, value);
}

// The widget rectangle shrunk by the inset; text, caret, selection and clipping all use this area.
Rect Edit::TextArea()
{
    Rect r = RectInternal();
    return {r.left + m_inset.left, r.top + m_inset.top, r.right - m_inset.right, r.bottom - m_inset.bottom};
}

// Indices may outlive a text change made through SetText, so they are cut to the length and, when
// they sit on a low surrogate, moved back to the start of the pair.
void Edit::ClampIndices()
{
    size_t n = Text().size();
    m_caret = std::min(m_caret, n);
    m_anchor = std::min(m_anchor, n);
    if (m_caret < n && m_caret > 0 && IsLowSurrogate(Text()[m_caret]))
        --m_caret;
    if (m_anchor < n && m_anchor > 0 && IsLowSurrogate(Text()[m_anchor]))
        --m_anchor;
}

// The x of the boundary before index: the area's left edge minus the scroll plus the measured
// width of the text before it, so the whole prefix is measured on each call.
int Edit::XOfIndex(size_t index)
{
    TTF_Font* font = KitImpl().Font(Font());
    index = std::min(index, Text().size());
    return TextArea().left - m_scroll + TextWidth(font, ToUtf8(std::u16string_view(Text()).substr(0, index)));
}

// Returns the boundary nearest to x, skipping positions inside a surrogate pair; on a tie the
// earlier index wins because only a strictly smaller distance replaces it.
size_t Edit::IndexAt(int x)
{
    size_t best = 0;
    int bestDist = std::abs(XOfIndex(0) - x);
    for (size_t i = 1; i <= Text().size(); ++i) {
        if (i < Text().size() && IsLowSurrogate(Text()[i]))
            continue;
        int d = std::abs(XOfIndex(i) - x);
        if (d < bestDist) {
            best = i;
            bestDist = d;
        }
    }
    return best;
}

// Scrolls just enough to bring the caret into [left, right-1]: with right = 100 and the caret at x
// = 120, the scroll grows by 21. The scroll never goes below 0.
void Edit::EnsureCaretVisible()
{
    Rect area = TextArea();
    int x = XOfIndex(m_caret);
    if (x > area.right - 1)
        m_scroll += x - (area.right - 1);
    else if (x < area.left)
        m_scroll -= area.left - x;
    m_scroll = std::max(m_scroll, 0);
}

// anchor is the fixed end and caret the moving end; both are clamped before the caret is scrolled
// into view.
void Edit::SetSelection(size_t anchor, size_t caret)
{
    m_anchor = anchor;
    m_caret = caret;
    ClampIndices();
    EnsureCaretVisible();
    Invalidate();
}

void Edit::SelectAll() { SetSelection(0, Text().size()); }

// Puts the selected text on the clipboard as UTF-8; an empty selection leaves the clipboard as it
// is.
void Edit::Copy()
{
    if (SelectionStart() == SelectionEnd())
        return;
    std::string s = ToUtf8(std::u16string_view(Text()).substr(SelectionStart(), SelectionEnd() - SelectionStart()));
    SDL_SetClipboardText(s.c_str());
}

// Copies first, then deletes as a user change, so a change notification can follow.
void Edit::Cut()
{
    if (!IsEnabled() || SelectionStart() == SelectionEnd())
        return;
    Copy();
    ReplaceSelection(u"", true);
}

// An empty or missing clipboard, or one holding only control characters, changes nothing.
void Edit::Paste()
{
    if (!IsEnabled())
        return;
    char* clip = SDL_GetClipboardText();
    std::u16string text = ToUtf16(clip ? clip : "");
    SDL_free(clip);
    // Single line: line breaks and other control characters are dropped.
    std::erase_if(text, [](char16_t c) { return c < 0x20 || c == 0x7F; });
    if (!text.empty())
        ReplaceSelection(text, true);
}

void Edit::DeleteSelection()
{
    if (IsEnabled() && SelectionStart() != SelectionEnd())
        ReplaceSelection(u"", true);
}

// Replaces SelectionStart..SelectionEnd with the new text and puts both ends just after it, so
// inserting "ab" over [2,5) leaves the caret at 4. Only user changes notify the host, and only
// when notifyChange is set and the edit is attached to one.
void Edit::ReplaceSelection(std::u16string_view with, bool byUser)
{
    std::u16string t = Text();
    size_t a = SelectionStart();
    size_t b = SelectionEnd();
    t.replace(a, b - a, with);
    m_caret = m_anchor = a + with.size();
    SetText(std::move(t));
    ClampIndices();
    EnsureCaretVisible();
    Invalidate();
    if (byUser && m_notifyChange && Host())
        WindowAccess::FireEditChange(*Host(), *this);
}

void Edit::Paint(Canvas& canvas)
{
    // State frames: normal, hover, focused (pressed), disabled.
    if (GetSkin()) {
        // Focus picks the skin's Pressed frame; being disabled overrides focus and hover.
        WidgetState s = !IsEnabled() ? WidgetState::Disabled
                        : m_focused  ? WidgetState::Pressed
                        : IsHover()  ? WidgetState::Hover
                                     : WidgetState::Normal;
        GetSkin()->Draw(canvas, RectInternal(), s);
    }
    TTF_Font* font = KitImpl().Font(Font());
    if (!font)
        return;
    ClampIndices();
    Rect area = TextArea();
    int th = TTF_FontHeight(font);
    int y = area.top + (area.Height() - th) / 2;
    // Everything below is clipped to the text area, so scrolled-out text and a caret at the right
    // edge are cut off.
    canvas.PushClip(area);
    // The selection highlight and the caret show only while focused; the caret is a 1-unit bar
    // drawn only when nothing is selected.
    if (m_focused && SelectionStart() != SelectionEnd()) {
        int x0 = XOfIndex(SelectionStart());
        int x1 = XOfIndex(SelectionEnd());
        canvas.FillRect({x0, y, x1, y + th}, Color{0x33, 0x99, 0xFF, 160});
    }
    canvas.DrawText(font, ToUtf8(Text()), area.left - m_scroll, y, TextColor());
    if (m_focused && SelectionStart() == SelectionEnd()) {
        int x = XOfIndex(m_caret);
        canvas.FillRect({x, y, x + 1, y + th}, TextColor());
    }
    canvas.PopClip();
}

void Edit::OnMouse(const MouseEvent& e)
{
    if (!IsEnabled())
        return;
    switch (e.type) {
    case MouseEvent::Type::Down:
        // Button 1 places the caret and starts a drag that keeps this anchor; button 3 opens the
        // menu at the pointer, sized to stay inside the window.
        if (e.button == 1) {
            size_t i = IndexAt(e.x);
            SetSelection(i, i);
            m_dragging = true;
        } else if (e.button == 3 && Host()) {
            Size ws = Host()->ClientSize();
            WindowAccess::OpenOverlay(*Host(), std::make_unique<EditMenu>(*this, e.x, e.y, ws));
        }
        break;
    case MouseEvent::Type::Move:
        if (m_dragging)
            SetSelection(m_anchor, IndexAt(e.x));
        break;
    case MouseEvent::Type::Up:
        m_dragging = false;
        break;
    default:
        break;
    }
}

// True means the key was used, and HostWindow then does not pass it to the window's OnKey; keys
// not listed, such as Enter, return false. n is the length before any change this call makes.
bool Edit::OnKey(const KeyEvent& e)
{
    bool shift = (e.mod & KMOD_SHIFT) != 0;
    bool ctrl = (e.mod & KMOD_CTRL) != 0;
    size_t n = Text().size();
    // Shift moves only the caret and keeps the anchor. Without Shift, Left or Right with a
    // selection collapses it to that side rather than stepping one character.
    auto move = [&](size_t to) {
        if (!shift && SelectionStart() != SelectionEnd() && (e.key == SDLK_LEFT || e.key == SDLK_RIGHT))
            to = e.key == SDLK_LEFT ? SelectionStart() : SelectionEnd();
        SetSelection(shift ? m_anchor : to, to);
    };
    // prev and next step over a whole surrogate pair and stop at 0 and n.
    auto prev = [&](size_t i) {
        if (i == 0)
            return i;
        --i;
        if (i > 0 && IsLowSurrogate(Text()[i]))
            --i;
        return i;
    };
    auto next = [&](size_t i) {
        if (i >= n)
            return n;
        ++i;
        if (i < n && IsLowSurrogate(Text()[i]))
            ++i;
        return i;
    };
    switch (e.key) {
    case SDLK_LEFT: move(prev(m_caret)); return true;
    case SDLK_RIGHT: move(next(m_caret)); return true;
    case SDLK_HOME: move(0); return true;
    case SDLK_END: move(n); return true;
    // With nothing selected, Backspace first selects the previous character and then deletes it;
    // at index 0 the selection stays empty and nothing happens.
    case SDLK_BACKSPACE:
        if (SelectionStart() == SelectionEnd())
            m_anchor = prev(m_caret);
        if (SelectionStart() != SelectionEnd())
            ReplaceSelection(u"", true);
        return true;
    case SDLK_DELETE:
        // Shift+Delete cuts; Ctrl+Insert copies and Shift+Insert pastes below.
        if (shift) {
            Cut();
            return true;
        }
        if (SelectionStart() == SelectionEnd())
            m_anchor = next(m_caret);
        if (SelectionStart() != SelectionEnd())
            ReplaceSelection(u"", true);
        return true;
    case SDLK_INSERT:
        if (ctrl)
            Copy();
        else if (shift)
            Paste();
        return true;
    default:
        break;
    }
    if (ctrl) {
        switch (e.key) {
        case SDLK_a: SelectAll(); return true;
        case SDLK_c: Copy(); return true;
        case SDLK_x: Cut(); return true;
        case SDLK_v: Paste(); return true;
        default: break;
        }
    }
    return false;
}

// Typed and IME text goes through the same control-character filter as a paste.
void Edit::OnTextInput(std::string_view utf8)
{
    if (!IsEnabled())
        return;
    std::u16string t = ToUtf16(utf8);
    std::erase_if(t, [](char16_t c) { return c < 0x20 || c == 0x7F; });
    if (!t.empty())
        ReplaceSelection(t, true);
}

// With autoSel, focusing selects the whole text. The IME rectangle is in device pixels: at scale
// 2, caret x 40, top 5 and height 20 give {80, 10, 2, 40}.
void Edit::OnFocus(bool focused)
{
    m_focused = focused;
    if (focused) {
        if (m_autoSel)
            SelectAll();
        SDL_StartTextInput();
        Rect a = TextArea();
        const int s = KitImpl().scale;
        SDL_Rect r{XOfIndex(m_caret) * s, a.top * s, s, a.Height() * s};
        SDL_SetTextInputRect(&r);
    } else {
        SDL_StopTextInput();
        m_dragging = false;
    }
    Invalidate();
}

}  // namespace kit
