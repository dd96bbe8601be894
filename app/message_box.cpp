/*
 * Builds and runs the modal message box. The caller sets the text and the button set, and DoModal
 * runs OnInit, which fills in the text, labels both buttons, hides them and then shows the buttons
 * the mode calls for. OnCommand ends the dialog with 1 or 2. Once a box is initialised, g_openBox
 * points at it so that Open can return it. The destructor and ShowMessageBox clear that pointer,
 * but only while it still points at their own box.
 */
#include "app/message_box.h"

#include "kit/app.h"
#include "kit/widgets.h"
#include "res/res.h"

namespace {

CMessageBox* g_openBox = nullptr;  // UI thread only

// Gives empty text when no App instance exists yet.
std::u16string TableText(const char* key)
{
    kit::App* app = kit::App::Instance();
    return app ? app->String(key) : std::u16string();
}

}  // namespace

MessageBoxButtons MessageBoxButtons::TwoButtons()
{
    return {0, TableText("btn_text_ok"), TableText("btn_text_cancel")};
}

MessageBoxButtons MessageBoxButtons::OneButton()
{
    // Mode 1 still carries the cancel text, but OnInit never makes the cancel button visible in
    // that mode.
    return {1, TableText("btn_text_ok"), TableText("btn_text_cancel")};
}

CMessageBox::CMessageBox() : kit::HostDialog(res::kMessageBoxLayout) {}

CMessageBox::~CMessageBox()
{
    // Clears the pointer only if it refers to this box, so destroying a box that was never shown
    // leaves another open box registered.
    if (g_openBox == this)
        g_openBox = nullptr;
}

CMessageBox* CMessageBox::Open() { return g_openBox; }

void CMessageBox::OnInit()
{
    m_btnCancel = Find<kit::ImageButton>("btn_cancel");
    m_btnOk = Find<kit::ImageButton>("btn_ok");
    if (kit::Widget* text = FindByName("text_msg"))
        text->SetText(m_text);

    if (m_btnCancel) {
        m_btnCancel->SetText(m_buttons.cancelText);
        // Both buttons start hidden and only the mode branches below make them visible, so any
        // mode other than 0 or 1 shows no button at all.
        m_btnCancel->SetVisible(false);
    }
    if (m_btnOk) {
        m_btnOk->SetText(m_buttons.okText);
        m_btnOk->SetVisible(false);
    }
    if (m_buttons.mode == 0) {
        if (m_btnOk) {
            m_btnOk->SetSkin("skin_btn_bkg2");
            m_btnOk->SetPos("|-136,120,@124,@36");
            m_btnOk->SetVisible(true);
        }
        if (m_btnCancel) {
            m_btnCancel->SetSkin("skin_btn_bkg1");
            m_btnCancel->SetVisible(true);
        }
    } else if (m_buttons.mode == 1) {
        if (m_btnOk) {
            m_btnOk->SetSkin("skin_btn_bkg1");
            m_btnOk->SetPos("|-62,120,@124,@36");
            m_btnOk->SetVisible(true);
        }
    }
    // Set last, once the text and buttons are in place.
    g_openBox = this;
}

void CMessageBox::OnCommand(kit::Widget& w)
{
    const std::string& name = w.Name();
    if (name == "btn_close" || name == "btn_cancel")
        EndDialog(2);
    else if (name == "btn_ok")
        EndDialog(1);
    else
        kit::HostDialog::OnCommand(w);
}

int ShowMessageBox(kit::HostWindow* parent, const std::u16string& text,
                   const MessageBoxButtons& buttons)
{
    CMessageBox box;
    box.SetText(text);
    box.SetButtons(buttons);
    const int result = box.DoModal(parent);
    // Clears the registration before the box goes out of scope, just as the destructor would.
    if (g_openBox == &box)
        g_openBox = nullptr;
    return result;
}
