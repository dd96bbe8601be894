#pragma once

#include <cstdint>
#include <string>

#include "kit/host_window.h"

// Which buttons a message box shows and what they read.
struct MessageBoxButtons {
    std::int32_t mode = 0;  // 0: confirm and cancel; 1: confirm only; other: no button
    std::u16string okText;
    std::u16string cancelText;  // kept but not shown in mode 1

    // Both forms read the string-table texts of btn_text_ok and btn_text_cancel.
    static MessageBoxButtons TwoButtons();
    static MessageBoxButtons OneButton();
};

// The installer's own modal message box ("LAYOUT:XML_DLG_MESSAGE_BOX"). Ends with 1 for the
// confirming button, 2 for cancel, the close button or closing the window.
class CMessageBox : public kit::HostDialog {
public:
    CMessageBox();
    ~CMessageBox() override;

    void SetText(std::u16string text) { m_text = std::move(text); }
    void SetButtons(MessageBoxButtons buttons) { m_buttons = std::move(buttons); }

    // The box being shown, if any (only one can be open: its parent is disabled meanwhile).
    static CMessageBox* Open();

protected:
    void OnInit() override;
    void OnCommand(kit::Widget& w) override;

private:
    std::u16string m_text;
    MessageBoxButtons m_buttons = MessageBoxButtons::TwoButtons();
    kit::Widget* m_btnCancel = nullptr;
    kit::Widget* m_btnOk = nullptr;
};

// Shows the box modally over parent; 1 or 2, or 0 when the box could not be made.
int ShowMessageBox(kit::HostWindow* parent, const std::u16string& text,
                   const MessageBoxButtons& buttons);
