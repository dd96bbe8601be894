/*
 * Implements the base widget and several concrete widgets: text labels, image buttons, tab pages
 * and controls, and progress bars. A Widget owns its children, passes them its HostWindow pointer,
 * and keeps layout rectangle, visibility, enabled, hover and pressed state. Setters act only when
 * the value differs, then either ask the host for a new layout (text, font, position) or just a
 * repaint. LayoutChildren places each child from its position spec against the parent rectangle
 * and its siblings; painting and hit testing then walk the tree through ChildShown, which lets
 * containers such as TabCtrl hide children. SetAttribute turns markup strings into state and
 * returns Ok, Bad or Unknown; subclasses handle their own names and fall back to the base.
 */
#include "kit/widget.h"

#include <algorithm>
#include <charconv>

#include "kit/host_window.h"
#include "kit/internal.h"
#include "kit/widgets.h"

namespace kit {

namespace {

// Only the exact strings "1", "true", "0" and "false" are accepted; anything else leaves out
// unchanged and returns false.
bool ParseBool(std::string_view v, bool& out)
{
    if (v == "1" || v == "true") {
        out = true;
        return true;
    }
    if (v == "0" || v == "false") {
        out = false;
        return true;
    }
    return false;
}

// Unlike text.cpp's ParseInt this trims nothing: the whole string must be one base-10 integer with
// no surrounding space.
bool ParseInt(std::string_view v, int& out)
{
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return !v.empty() && ec == std::errc() && p == v.data() + v.size();
}

}  // namespace

// Reports the destruction to the host window while the host pointer is still set.
Widget::~Widget()
{
    if (m_host)
        WindowAccess::WidgetGone(*m_host, this);
}

// Asks the host to bring layout up to date before the rectangle is read; without a host the last
// stored rectangle is returned.
Rect Widget::GetRect()
{
    if (m_host)
        m_host->EnsureLayout();
    return m_rect;
}

// Walks up to the root. Every ancestor must be visible and shown by its own parent, so a widget on
// an unselected TabCtrl page counts as hidden even though its own flag is set.
bool Widget::IsShownOnScreen() const
{
    const Widget* w = this;
    while (w) {
        if (!w->m_visible)
            return false;
        if (w->m_parent && !w->m_parent->ChildShown(*w))
            return false;
        w = w->m_parent;
    }
    return true;
}

void Widget::SetVisible(bool visible)
{
    if (m_visible == visible)
        return;
    m_visible = visible;
    // A hidden widget drops hover and pressed, so it does not reappear drawn in those states.
    if (!visible) {
        m_hover = false;
        m_pressed = false;
    }
    Invalidate();
}

void Widget::SetEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    // Pressed is cleared whichever way the flag changes, which cancels any press in progress.
    m_pressed = false;
    Invalidate();
}

void Widget::SetText(std::u16string text)
{
    if (m_text == text)
        return;
    m_text = std::move(text);
    // A widget sized by its content moves its neighbours too.
    RequestLayout();
}

void Widget::SetTextColor(Color color)
{
    if (m_textColor == color)
        return;
    m_textColor = color;
    Invalidate();
}

bool Widget::SetTextColor(std::string_view spec)
{
    App* app = App::Instance();
    // With an App the colour is resolved by its ResolveColor; without one only ParseColor's
    // literal forms are accepted.
    auto c = app ? app->ResolveColor(spec) : ParseColor(spec);
    if (!c)
        return false;
    SetTextColor(*c);
    return true;
}

void Widget::SetFont(const FontSpec& font)
{
    if (m_font == font)
        return;
    m_font = font;
    RequestLayout();
}

bool Widget::SetPos(std::string_view pos)
{
    auto spec = ParsePos(pos);
    if (!spec)
        return false;
    m_pos = *spec;
    RequestLayout();
    return true;
}

bool Widget::SetSkin(std::string_view name)
{
    // The host window's own skins are searched first, then the App's global ones, so a name found
    // in both resolves to the window's skin. Setting the skin already in use succeeds without a
    // repaint.
    const Skin* s = m_host ? WindowAccess::FindSkin(*m_host, name) : nullptr;
    if (!s && App::Instance())
        s = App::Instance()->GlobalSkin(name);
    if (!s)
        return false;
    if (s != m_skin) {
        m_skin = s;
        Invalidate();
    }
    return true;
}

std::string_view Widget::SkinName() const { return m_skin ? std::string_view(m_skin->name) : std::string_view(); }

Widget* Widget::FindChild(std::string_view name)
{
    // Pre-order depth-first search: each direct child is checked before its subtree, and the first
    // match wins, so a duplicate name resolves to the earliest in that order.
    for (auto& c : m_children) {
        if (c->m_name == name)
            return c.get();
        if (Widget* w = c->FindChild(name))
            return w;
    }
    return nullptr;
}

Widget* Widget::FindChildById(int id)
{
    for (auto& c : m_children) {
        if (c->m_id == id)
            return c.get();
        if (Widget* w = c->FindChildById(id))
            return w;
    }
    return nullptr;
}

WidgetState Widget::State() const
{
    if (!m_enabled)
        return WidgetState::Disabled;
    if (m_pressed)
        return WidgetState::Pressed;
    if (m_hover)
        return WidgetState::Hover;
    return WidgetState::Normal;
}

// The base content size is the skin's frame size, or 0x0 without a skin; maxWidth only matters to
// overrides such as Label's.
Size Widget::ContentSize(int /*maxWidth*/)
{
    if (m_skin)
        return m_skin->FrameSize();
    return {};
}

void Widget::RequestLayout()
{
    if (m_host)
        m_host->RequestLayout();
}

void Widget::Invalidate()
{
    if (m_host)
        m_host->Invalidate();
}

// Markup attributes write fields directly without RequestLayout or Invalidate; only skin and
// colorText go through setters, and an unknown name returns Unknown so the caller can report it.
Widget::AttrResult Widget::SetAttribute(std::string_view name, std::string_view value)
{
    if (name == "name") {
        m_name = value;
    } else if (name == "id") {
        if (!ParseInt(value, m_id))
            return AttrResult::Bad;
    } else if (name == "pos") {
        auto spec = ParsePos(value);
        if (!spec)
            return AttrResult::Bad;
        m_pos = *spec;
    } else if (name == "skin") {
        if (!SetSkin(value))
            return AttrResult::Bad;
    } else if (name == "font") {
        auto f = ParseFontSpec(value);
        if (!f)
            return AttrResult::Bad;
        m_font = *f;
    } else if (name == "colorText") {
        if (!SetTextColor(value))
            return AttrResult::Bad;
    } else if (name == "visible") {
        if (!ParseBool(value, m_visible))
            return AttrResult::Bad;
    } else if (name == "enable") {
        if (!ParseBool(value, m_enabled))
            return AttrResult::Bad;
    } else if (name == "text") {
        App* app = App::Instance();
        std::u16string t = ToUtf16(value);
        // A "@string/" reference must name a string the App knows, since an empty result counts as
        // unknown, and is then resolved by ResolveText. Without an App the text is kept as
        // written.
        if (app && t.starts_with(u"@string/")) {
            if (app->String(ToUtf8(t.substr(8))).empty())
                return AttrResult::Bad;
            t = app->ResolveText(t);
        }
        m_text = std::move(t);
    } else if (name == "align" || name == "valign") {
        Align a;
        if (value == "left" || value == "top")
            a = Align::Start;
        else if (value == "center" || value == "middle")
            a = Align::Center;
        else if (value == "right" || value == "bottom")
            a = Align::End;
        else
            return AttrResult::Bad;
        (name == "align" ? m_align : m_valign) = a;
    } else if (name == "cursor") {
        // Only these three cursor names are accepted; CursorName reports "arrow" while none has
        // been set.
        if (value != "hand" && value != "arrow" && value != "ibeam")
            return AttrResult::Bad;
        m_cursor = value;
    } else {
        return AttrResult::Unknown;
    }
    return AttrResult::Ok;
}

const char* Widget::CursorName() const { return m_cursor.empty() ? "arrow" : m_cursor.c_str(); }

void Widget::Attach(HostWindow* host, Widget* parent)
{
    m_host = host;
    m_parent = parent;
}

// Only the direct child receives this widget's host and parent; its own children keep the host
// pointers they already had.
void Widget::AddChild(std::unique_ptr<Widget> child)
{
    child->m_parent = this;
    child->m_host = m_host;
    m_children.push_back(std::move(child));
}

// state holds one entry per child: 0 unresolved, 1 in progress, 2 done. A child is resolved on
// demand when a sibling's spec refers to it, so declaration order does not matter: a child placed
// relative to "next" causes the next child to be resolved first. A child without a position spec
// fills the parent rectangle.
void Widget::ResolveChild(size_t index, std::vector<int>& state)
{
    if (state[index] != 0)
        return;
    state[index] = 1;
    Widget& c = *m_children[index];
    if (!c.m_pos) {
        c.m_rect = m_rect;
    } else {
        // A reference still being resolved (a cycle) counts as absent.
        auto rectOf = [&](size_t i) -> std::optional<Rect> {
            ResolveChild(i, state);
            if (state[i] != 2)
                return std::nullopt;
            return m_children[i]->m_rect;
        };
        PosContext ctx;
        ctx.parent = m_rect;
        ctx.prev = [&]() -> std::optional<Rect> {
            if (index == 0)
                return std::nullopt;
            return rectOf(index - 1);
        };
        ctx.next = [&]() -> std::optional<Rect> {
            if (index + 1 >= m_children.size())
                return std::nullopt;
            return rectOf(index + 1);
        };
        // A reference by id picks the first other child with that id and resolves it first if
        // needed; an unknown id counts as absent.
        ctx.sibling = [&](int id) -> std::optional<Rect> {
            for (size_t i = 0; i < m_children.size(); ++i)
                if (i != index && m_children[i]->m_id == id)
                    return rectOf(i);
            return std::nullopt;
        };
        // The content callback lets the spec measure the child, e.g. a Label's wrapped text at a
        // given width.
        ctx.content = [&c](int maxWidth) { return c.ContentSize(maxWidth); };
        c.m_rect = ResolvePos(*c.m_pos, ctx);
    }
    state[index] = 2;
}

void Widget::LayoutChildren()
{
    // All siblings are placed before any grandchildren, because a child's children are placed
    // against the child's final rectangle.
    std::vector<int> state(m_children.size(), 0);
    for (size_t i = 0; i < m_children.size(); ++i)
        ResolveChild(i, state);
    for (auto& c : m_children)
        c->LayoutChildren();
}

// Base rule: a child is shown when its own visible flag is set; containers override this.
bool Widget::ChildShown(const Widget& child) const { return child.m_visible; }

void Widget::Paint(Canvas& canvas)
{
    if (m_skin)
        m_skin->Draw(canvas, m_rect, State());
}

// The parent paints first and its shown children follow in order, so later children draw on top.
void Widget::PaintTree(Canvas& canvas)
{
    if (!m_visible)
        return;
    Paint(canvas);
    for (auto& c : m_children)
        if (ChildShown(*c))
            c->PaintTree(canvas);
}

Widget* Widget::HitTest(int x, int y)
{
    if (!m_visible || !m_rect.Contains(x, y))
        return nullptr;
    // Children are tested from last to first, the reverse of paint order, so the topmost child
    // under the point wins. The widget itself answers only when no shown child does, and points
    // outside its rectangle never reach its children.
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
        if (ChildShown(**it))
            if (Widget* w = (*it)->HitTest(x, y))
                return w;
    return this;
}

void Widget::SetHover(bool hover)
{
    if (m_hover == hover)
        return;
    m_hover = hover;
    Invalidate();
}

void Widget::SetPressed(bool pressed)
{
    if (m_pressed == pressed)
        return;
    m_pressed = pressed;
    Invalidate();
}

// Lays the text out in area by m_align and m_valign, clipped to the widget rectangle rather than
// to area. Multi-line text wraps at maxWidth and advances by the font's line skip, while a single
// line uses the font height. Three lines with skip 20, centred in an area 100 high, start at top +
// (100 - 60) / 2 = top + 20.
void Widget::PaintText(Canvas& canvas, const Rect& area, bool multiLine, int maxWidth)
{
    if (m_text.empty())
        return;
    TTF_Font* font = KitImpl().Font(m_font);
    if (!font)
        return;
    std::string utf8 = ToUtf8(m_text);
    std::vector<std::string> lines;
    if (multiLine)
        lines = WrapText(font, utf8, maxWidth);
    else
        lines.push_back(utf8);
    int skip = multiLine ? TTF_FontLineSkip(font) : TTF_FontHeight(font);
    int blockH = static_cast<int>(lines.size()) * skip;
    int y = area.top;
    if (m_valign == Align::Center)
        y = area.top + (area.Height() - blockH) / 2;
    else if (m_valign == Align::End)
        y = area.bottom - blockH;
    canvas.PushClip(m_rect);
    for (const std::string& line : lines) {
        // Each line is aligned on its own, so wrapped centred text has every line centred.
        int w = TextWidth(font, line);
        int x = area.left;
        if (m_align == Align::Center)
            x = area.left + (area.Width() - w) / 2;
        else if (m_align == Align::End)
            x = area.right - w;
        canvas.DrawText(font, line, x, y, m_textColor);
        y += skip;
    }
    canvas.PopClip();
}

// ---- Text

Widget::AttrResult Label::SetAttribute(std::string_view name, std::string_view value)
{
    if (name == "multiLines") {
        return ParseBool(value, m_multiLine) ? AttrResult::Ok : AttrResult::Bad;
    }
    if (name == "maxWidth") {
        return ParseInt(value, m_maxWidth) && m_maxWidth >= 0 ? AttrResult::Ok : AttrResult::Bad;
    }
    return Widget::SetAttribute(name, value);
}

// The inner rectangle's width, capped by a positive maxWidth and never below 1: an inner width of
// 300 with maxWidth 200 gives 200, and a zero-width rectangle gives 1.
int Label::WrapWidth() const
{
    int w = RectInternal().Width();
    if (m_maxWidth > 0)
        w = std::min(w, m_maxWidth);
    return std::max(w, 1);
}

Size Label::ContentSize(int maxWidth)
{
    TTF_Font* font = KitImpl().Font(Font());
    if (!font)
        return {};
    std::string utf8 = ToUtf8(Widget::Text());
    if (!m_multiLine)
        return {TextWidth(font, utf8), TTF_FontHeight(font)};
    // A negative maxWidth from the layout leaves the label's own positive maxWidth as the limit;
    // when both are set, the smaller one wins.
    int limit = maxWidth;
    if (m_maxWidth > 0)
        limit = limit < 0 ? m_maxWidth : std::min(limit, m_maxWidth);
    auto lines = WrapText(font, utf8, limit);
    int w = 0;
    for (const auto& l : lines)
        w = std::max(w, TextWidth(font, l));
    // Width is that of the widest wrapped line, and height is the line count times the line skip.
    return {w, static_cast<int>(lines.size()) * TTF_FontLineSkip(font)};
}

void Label::Paint(Canvas& canvas)
{
    Widget::Paint(canvas);
    PaintText(canvas, RectInternal(), m_multiLine, WrapWidth());
}

// Repeats PaintText's placement on the rectangle from GetRect, which brings layout up to date
// first, and returns one rectangle per line, each one line high and as wide as its text.
std::vector<Rect> Label::LineRects()
{
    Rect r = GetRect();
    std::vector<Rect> out;
    TTF_Font* font = KitImpl().Font(Font());
    if (!font || Widget::Text().empty())
        return out;
    std::string utf8 = ToUtf8(Widget::Text());
    std::vector<std::string> lines = m_multiLine ? WrapText(font, utf8, WrapWidth()) : std::vector<std::string>{utf8};
    int skip = m_multiLine ? TTF_FontLineSkip(font) : TTF_FontHeight(font);
    int blockH = static_cast<int>(lines.size()) * skip;
    int y = m_valign == Align::Center ? r.top + (r.Height() - blockH) / 2
            : m_valign == Align::End  ? r.bottom - blockH
                                      : r.top;
    for (const auto& l : lines) {
        int w = TextWidth(font, l);
        int x = m_align == Align::Center ? r.left + (r.Width() - w) / 2 : m_align == Align::End ? r.right - w : r.left;
        out.push_back({x, y, x + w, y + skip});
        y += skip;
    }
    return out;
}

// ---- ImageButton

ImageButton::ImageButton()
{
    // The caption is centred both ways unless markup sets align or valign.
    m_align = Align::Center;
    m_valign = Align::Center;
}

void ImageButton::Paint(Canvas& canvas)
{
    Widget::Paint(canvas);
    // -1 because the caption is a single line, to which no wrap width applies.
    PaintText(canvas, RectInternal(), false, -1);
}

void ImageButton::OnMouse(const MouseEvent& e)
{
    if (!IsEnabled())
        return;
    // Presses and releases count only for button 1; motion and leave events pass this check
    // whatever their button, though only Down and Up act.
    if (e.button != 1 && e.type != MouseEvent::Type::Move && e.type != MouseEvent::Type::Leave)
        return;
    switch (e.type) {
    case MouseEvent::Type::Down:
        SetPressed(true);
        break;
    case MouseEvent::Type::Up: {
        // A command fires only when the release lands inside a button that was pressed; releasing
        // outside cancels the press. Pressed is cleared before firing, so the button redraws
        // unpressed.
        bool click = IsPressed() && RectInternal().Contains(e.x, e.y);
        SetPressed(false);
        if (click && Host())
            WindowAccess::FireCommand(*Host(), *this);
        break;
    }
    default:
        break;
    }
}

// ---- Tab control

Widget::AttrResult TabPage::SetAttribute(std::string_view name, std::string_view value)
{
    if (name == "title")
        return AttrResult::Ok;  // no headers are drawn
    return Widget::SetAttribute(name, value);
}

Widget::AttrResult TabCtrl::SetAttribute(std::string_view name, std::string_view value)
{
    int n = 0;
    // A curSel from markup is not checked against the page count; an index with no page shows no
    // page.
    if (name == "curSel") {
        if (!ParseInt(value, n) || n < 0)
            return AttrResult::Bad;
        m_curSel = n;
        return AttrResult::Ok;
    }
    // No headers, no animation, no focus rectangle: these are accepted as the only values.
    if (name == "tabHeight" || name == "tabWidth" || name == "animateSteps" || name == "focusable")
        return ParseInt(value, n) && n == 0 ? AttrResult::Ok : AttrResult::Bad;
    return Widget::SetAttribute(name, value);
}

bool TabCtrl::SetCurSel(int page)
{
    if (page < 0 || page >= PageCount())
        return false;
    if (page == m_curSel)
        return true;
    m_curSel = page;
    // When focus sat on the page just hidden, it is cleared, so keys do not go to a widget that is
    // no longer shown.
    if (Host() && Host()->Focus() && !Host()->Focus()->IsShownOnScreen())
        Host()->SetFocus(nullptr);
    Invalidate();
    return true;
}

TabPage* TabCtrl::Page(int index)
{
    if (index < 0 || index >= PageCount())
        return nullptr;
    // Null when the child at that index is not a TabPage.
    return dynamic_cast<TabPage*>(Children()[index].get());
}

// Only the child at m_curSel is shown, and only while its own flag is set; a widget that is not a
// child is never shown.
bool TabCtrl::ChildShown(const Widget& child) const
{
    if (!child.IsVisible())
        return false;
    int i = 0;
    for (auto& c : Children()) {
        if (c.get() == &child)
            return i == m_curSel;
        ++i;
    }
    return false;
}

// ---- Progress bar

Widget::AttrResult ProgressBar::SetAttribute(std::string_view name, std::string_view value)
{
    int n = 0;
    if (name == "skinBkgnd" || name == "skinPos") {
        // Track and fill skins are only looked up in the host window, not among the App's global
        // skins, so the widget must already be attached to a host.
        const Skin* s = Host() ? WindowAccess::FindSkin(*Host(), value) : nullptr;
        if (!s)
            return AttrResult::Bad;
        (name == "skinBkgnd" ? m_track : m_fill) = s;
        return AttrResult::Ok;
    }
    if (name == "min" || name == "max" || name == "value") {
        if (!ParseInt(value, n))
            return AttrResult::Bad;
        // Markup values are stored as given, without swapping or clamping; SetRange and SetValue
        // clamp, and FillWidth clamps when it measures.
        if (name == "min")
            m_min = n;
        else if (name == "max")
            m_max = n;
        else
            m_value = n;
        return AttrResult::Ok;
    }
    return Widget::SetAttribute(name, value);
}

void ProgressBar::SetRange(int min, int max)
{
    // Reversed bounds are swapped, so SetRange(10, 0) gives 0..10, and the current value is
    // clamped into the new range.
    if (max < min)
        std::swap(min, max);
    m_min = min;
    m_max = max;
    m_value = std::clamp(m_value, m_min, m_max);
    Invalidate();
}

void ProgressBar::SetValue(int value)
{
    value = std::clamp(value, m_min, m_max);
    if (value == m_value)
        return;
    m_value = value;
    Invalidate();
}

// The fill is (value - min) / (max - min) of the rectangle's width, computed in 64 bits against
// overflow: range 0..200, value 50 and width 300 give 50 * 300 / 200 = 75. An empty or reversed
// range gives 0.
int ProgressBar::FillWidth()
{
    Rect r = GetRect();
    if (m_max <= m_min)
        return 0;
    long long done = static_cast<long long>(std::clamp(m_value, m_min, m_max) - m_min) * r.Width();
    return static_cast<int>(done / (m_max - m_min));
}

void ProgressBar::Paint(Canvas& canvas)
{
    Widget::Paint(canvas);
    Rect r = RectInternal();
    if (m_track)
        m_track->Draw(canvas, r, State());
    int w = FillWidth();
    // The track is drawn under the fill, and a zero-width fill draws no fill skin at all.
    if (m_fill && w > 0)
        m_fill->Draw(canvas, Rect{r.left, r.top, r.left + w, r.bottom}, State());
}

}  // namespace kit
