#pragma once

#include <algorithm>
#include <functional>
#include <string>

#include "kit/widget.h"

namespace kit {

// Plain container ("window", and the layout's "root").
class Container : public Widget {
public:
    explicit Container(std::string_view kind = "window") : m_kind(kind) {}
    std::string_view Kind() const override { return m_kind; }

private:
    std::string m_kind;
};

// Drag area: pressing on it (not on a widget inside) moves the window; optional skin.
class Caption : public Widget {
public:
    std::string_view Kind() const override { return "caption"; }
    bool IsDragArea() const override { return true; }
};

// Static text ("text" in layouts): alignment, colour, optional wrap within its width ("multiLines", "maxWidth").
class Label : public Widget {
public:
    std::string_view Kind() const override { return "text"; }
    AttrResult SetAttribute(std::string_view name, std::string_view value) override;
    Size ContentSize(int maxWidth) override;
    void Paint(Canvas& canvas) override;
    bool AcceptsChildren() const override { return false; }
    bool IsMultiLine() const { return m_multiLine; }
    int MaxWidth() const { return m_maxWidth; }
    // Lines as drawn, with their rectangles (for checks of wrapping and centring).
    std::vector<Rect> LineRects();

private:
    int WrapWidth() const;
    bool m_multiLine = false;
    int m_maxWidth = 0;  // 0: no limit beyond the rectangle
};

// Image button: skin frames for normal/hover/pressed/disabled, centred text, a click on
// release inside. A disabled button ignores the mouse.
class ImageButton : public Widget {
public:
    ImageButton();
    std::string_view Kind() const override { return "imgbtn"; }
    void Paint(Canvas& canvas) override;
    bool WantsMouse() const override { return true; }
    void OnMouse(const MouseEvent& e) override;
    bool AcceptsChildren() const override { return false; }
};

// Single-line edit box with caret, selection, clipboard and the context menu.
class Edit : public Widget {
public:
    std::string_view Kind() const override { return "edit"; }
    AttrResult SetAttribute(std::string_view name, std::string_view value) override;
    void Paint(Canvas& canvas) override;
    bool WantsMouse() const override { return true; }
    bool WantsFocus() const override { return true; }
    void OnMouse(const MouseEvent& e) override;
    bool OnKey(const KeyEvent& e) override;
    void OnTextInput(std::string_view utf8) override;
    void OnFocus(bool focused) override;
    const char* CursorName() const override { return "ibeam"; }
    bool AcceptsChildren() const override { return false; }

    // Caret and selection in UTF-16 units; the selection runs between anchor and caret.
    size_t Caret() const { return m_caret; }
    size_t SelectionStart() const { return std::min(m_anchor, m_caret); }
    size_t SelectionEnd() const { return std::max(m_anchor, m_caret); }
    void SetSelection(size_t anchor, size_t caret);
    void SelectAll();
    void Cut();
    void Copy();
    void Paste();
    void DeleteSelection();
    bool HasFocus() const { return m_focused; }
    const Rect& Inset() const { return m_inset; }
    // Text changes made by the user (typing, cut, paste, delete) when "notifyChange" is 1.
    bool NotifiesChange() const { return m_notifyChange; }

    void ReplaceSelection(std::u16string_view with, bool byUser);

private:
    size_t IndexAt(int x);
    int XOfIndex(size_t index);
    void EnsureCaretVisible();
    void ClampIndices();
    Rect TextArea();

    Rect m_inset;  // left, top, right, bottom insets
    bool m_autoSel = true;
    bool m_notifyChange = false;
    bool m_focused = false;
    bool m_dragging = false;
    size_t m_caret = 0;
    size_t m_anchor = 0;
    int m_scroll = 0;
};

// One page of a tab control.
class TabPage : public Widget {
public:
    std::string_view Kind() const override { return "page"; }
    AttrResult SetAttribute(std::string_view name, std::string_view value) override;
};

// Tab control without headers: shows one page at a time.
class TabCtrl : public Widget {
public:
    std::string_view Kind() const override { return "tabctrl"; }
    AttrResult SetAttribute(std::string_view name, std::string_view value) override;
    int CurSel() const { return m_curSel; }
    bool SetCurSel(int page);
    int PageCount() const { return static_cast<int>(Children().size()); }
    TabPage* Page(int index);

protected:
    bool ChildShown(const Widget& child) const override;

private:
    int m_curSel = 0;
};

// Progress bar: track skin over the whole rectangle, fill skin over the done part.
class ProgressBar : public Widget {
public:
    std::string_view Kind() const override { return "progress"; }
    AttrResult SetAttribute(std::string_view name, std::string_view value) override;
    void Paint(Canvas& canvas) override;
    bool AcceptsChildren() const override { return false; }
    void SetRange(int min, int max);
    void SetValue(int value);  // clamped to the range
    int Value() const { return m_value; }
    int Min() const { return m_min; }
    int Max() const { return m_max; }
    int FillWidth();  // pixels covered by the fill skin

private:
    const Skin* m_track = nullptr;
    const Skin* m_fill = nullptr;
    int m_min = 0;
    int m_max = 100;
    int m_value = 0;
};

// Picture: draws its skin.
class Picture : public Widget {
public:
    std::string_view Kind() const override { return "img"; }
    bool AcceptsChildren() const override { return false; }
};

}  // namespace kit
