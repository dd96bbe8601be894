#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/pos.h"
#include "kit/text.h"
#include "kit/types.h"

namespace kit {

class Canvas;
class HostWindow;
class Skin;

enum class Align { Start, Center, End };  // left/top, center/middle, right/bottom

struct MouseEvent {
    enum class Type { Move, Down, Up, Leave };
    Type type = Type::Move;
    int x = 0;  // window pixels
    int y = 0;
    int button = 0;  // 1 left, 2 middle, 3 right
};

struct KeyEvent {
    int key = 0;       // SDL key code
    unsigned mod = 0;  // SDL key modifiers
};

// Base of every widget. Attributes come from the layout; setters return early when nothing
// changed, otherwise ask for a new layout or a repaint. Rectangles are window pixels.
class Widget {
public:
    Widget() = default;
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;
    virtual ~Widget();

    virtual std::string_view Kind() const = 0;  // the layout element name

    const std::string& Name() const { return m_name; }
    int Id() const { return m_id; }

    // Current rectangle after laying out the window when needed.
    Rect GetRect();

    bool IsVisible() const { return m_visible; }
    bool IsShownOnScreen() const;  // visible, and every ancestor too (tab pages included)
    void SetVisible(bool visible);
    bool IsEnabled() const { return m_enabled; }
    void SetEnabled(bool enabled);

    const std::u16string& Text() const { return m_text; }
    void SetText(std::u16string text);
    Color TextColor() const { return m_textColor; }
    void SetTextColor(Color color);
    // A colour text ("#FF3333", "rgb(..)") or a table reference ("@color/white").
    bool SetTextColor(std::string_view spec);
    const FontSpec& Font() const { return m_font; }
    void SetFont(const FontSpec& font);

    // A new "pos" value; the window lays itself out again.
    bool SetPos(std::string_view pos);
    // A skin by name: the window's own skins first, then the global table.
    bool SetSkin(std::string_view name);
    const Skin* GetSkin() const { return m_skin; }
    std::string_view SkinName() const;

    Widget* Parent() const { return m_parent; }
    const std::vector<std::unique_ptr<Widget>>& Children() const { return m_children; }
    HostWindow* Host() const { return m_host; }
    Widget* FindChild(std::string_view name);
    Widget* FindChildById(int id);

    WidgetState State() const;

    // Layout content size of the widget for "@-1" (text widgets: their text).
    virtual Size ContentSize(int maxWidth);

    // Asks the window to lay out again before its next paint or rectangle query.
    void RequestLayout();
    void Invalidate();

    // What widget kinds define (attributes, painting, input); the window calls these.
    enum class AttrResult { Ok, Unknown, Bad };
    virtual AttrResult SetAttribute(std::string_view name, std::string_view value);
    virtual bool AcceptsChildren() const { return true; }
    const Rect& RectInternal() const { return m_rect; }
    virtual void Paint(Canvas& canvas);
    virtual Widget* HitTest(int x, int y);
    virtual bool WantsMouse() const { return false; }    // a click lands on it, not the caption
    virtual bool IsDragArea() const { return false; }
    virtual bool WantsFocus() const { return false; }
    virtual void OnMouse(const MouseEvent&) {}
    virtual bool OnKey(const KeyEvent&) { return false; }  // true when used
    virtual void OnTextInput(std::string_view /*utf8*/) {}
    virtual void OnFocus(bool /*focused*/) {}
    virtual const char* CursorName() const;  // "arrow", "hand", "ibeam"
    void SetHover(bool hover);
    void SetPressed(bool pressed);
    bool IsHover() const { return m_hover; }
    bool IsPressed() const { return m_pressed; }
    bool HasPos() const { return m_pos.has_value(); }

protected:
    // Children are visible to hit-testing and painting; a tab control shows one page.
    virtual bool ChildShown(const Widget& child) const;
    void PaintText(Canvas& canvas, const Rect& area, bool multiLine, int maxWidth);
    Align m_align = Align::Start;
    Align m_valign = Align::Start;

private:
    friend class HostWindow;  // builds, lays out and paints the tree
    void Attach(HostWindow* host, Widget* parent);
    void AddChild(std::unique_ptr<Widget> child);
    void LayoutChildren();
    void SetRectInternal(const Rect& r) { m_rect = r; }
    void PaintTree(Canvas& canvas);
    void ResolveChild(size_t index, std::vector<int>& state);

    std::string m_name;
    int m_id = 0;
    std::optional<PosSpec> m_pos;
    Rect m_rect;
    bool m_visible = true;
    bool m_enabled = true;
    bool m_hover = false;
    bool m_pressed = false;
    std::u16string m_text;
    Color m_textColor{0, 0, 0, 255};
    FontSpec m_font;
    const Skin* m_skin = nullptr;
    std::string m_cursor;
    HostWindow* m_host = nullptr;
    Widget* m_parent = nullptr;
    std::vector<std::unique_ptr<Widget>> m_children;
};

}  // namespace kit
