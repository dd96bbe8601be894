/*
 * Drives the modal message box through a live UI app that a global test environment sets up once.
 * ShowAndAct posts a task to the app's loop and then calls the blocking ShowMessageBox. The task
 * runs while the box is open, inspects it and ends it with a click or a close request, after which
 * ShowMessageBox returns 1 for ok or 2 otherwise. The tests check texts, layout, skins and
 * results. They also check that the parent is disabled while the box runs and enabled again
 * afterwards.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/message_box.h"
#include "kit/kit.h"
#include "kit/testing.h"
#include "res/res.h"
#include "tests/support/ui_environment.h"

namespace kt = kit::testing;

namespace {

// Filled in by the environment below; every test posts its work through it.
kit::App* g_app = nullptr;

// Registering during static initialisation makes gtest run the environment's setup before any
// test.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new test_support::UiEnvironment(&g_app));

class Parent : public kit::HostWindow {
public:
    Parent() : kit::HostWindow(res::kMainLayout) {}
};

// Runs ShowMessageBox over parent; act runs inside the box's loop with the open box.
int ShowAndAct(Parent& parent, const std::u16string& text, const MessageBoxButtons& buttons,
               const std::function<void(CMessageBox&)>& act)
{
    // The task captures by reference, which holds because ShowMessageBox does not return until act
    // has closed the box; if act never closes it, the call below never returns.
    g_app->PostTask([&] {
        CMessageBox* box = CMessageBox::Open();
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(parent.IsEnabled());
        act(*box);
    });
    return ShowMessageBox(&parent, text, buttons);
}

TEST(MessageBox, FormsReadTheTableTexts)
{
    const MessageBoxButtons two = MessageBoxButtons::TwoButtons();
    const MessageBoxButtons one = MessageBoxButtons::OneButton();
    EXPECT_EQ(two.mode, 0);
    EXPECT_EQ(one.mode, 1);
    for (const MessageBoxButtons* b : {&two, &one}) {
        EXPECT_EQ(b->okText, u"确定");
        EXPECT_EQ(b->cancelText, u"取消");
    }
}

// Result 1 comes only from btn_ok here; btn_cancel, btn_close and a window close request all give
// 2.
TEST(MessageBox, ButtonsPlacesSkinsAndResults)
{
    Parent parent;
    ASSERT_TRUE(parent.Create());
    parent.Show();

    struct Case {
        const char* what;
        MessageBoxButtons buttons;
        const char* press;  // widget name, or "" for a window close request
        int result;
    };
    const Case cases[] = {
        {"two, ok", MessageBoxButtons::TwoButtons(), "btn_ok", 1},
        {"two, cancel", MessageBoxButtons::TwoButtons(), "btn_cancel", 2},
        {"two, close button", MessageBoxButtons::TwoButtons(), "btn_close", 2},
        {"two, window closed", MessageBoxButtons::TwoButtons(), "", 2},
        {"one, ok", MessageBoxButtons::OneButton(), "btn_ok", 1},
        {"one, close button", MessageBoxButtons::OneButton(), "btn_close", 2},
        {"own texts", MessageBoxButtons{0, u"退出", u"取消"}, "btn_ok", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int result = ShowAndAct(parent, u"确定停止安装吗？", c.buttons, [&](CMessageBox& box) {
            auto* ok = box.Find<kit::ImageButton>("btn_ok");
            auto* cancel = box.Find<kit::ImageButton>("btn_cancel");
            ASSERT_TRUE(ok && cancel);
            EXPECT_TRUE(box.IsToolWindow());
            EXPECT_EQ(ok->Text(), c.buttons.okText);
            EXPECT_TRUE(ok->IsVisible());
            // Mode 0 puts two 124-pixel buttons side by side. Mode 1 centres ok alone at 118..242
            // with the other skin and hides cancel.
            if (c.buttons.mode == 0) {
                EXPECT_EQ(ok->GetRect(), (kit::Rect{44, 120, 168, 156}));
                EXPECT_EQ(ok->SkinName(), "skin_btn_bkg2");
                EXPECT_EQ(cancel->GetRect(), (kit::Rect{192, 120, 316, 156}));
                EXPECT_EQ(cancel->SkinName(), "skin_btn_bkg1");
                EXPECT_EQ(cancel->Text(), c.buttons.cancelText);
                EXPECT_TRUE(cancel->IsVisible());
            } else {
                EXPECT_EQ(ok->GetRect(), (kit::Rect{118, 120, 242, 156}));
                EXPECT_EQ(ok->SkinName(), "skin_btn_bkg1");
                EXPECT_FALSE(cancel->IsVisible());
            }
            // Escape and Enter press nothing: no widget has id 1 or 2.
            kt::PressKey(box, kt::keys::kEscape);
            kt::PressKey(box, kt::keys::kReturn);
            EXPECT_TRUE(box.IsModalRunning());
            // An empty press name means the box is closed through a close request rather than a
            // widget.
            if (*c.press)
                kt::Click(box, *box.FindByName(c.press));
            else
                kt::RequestClose(box);
        });
        EXPECT_EQ(result, c.result);
        // Each case checks that closing the box re-enables the parent and leaves no box open, so
        // the next case starts clean.
        EXPECT_TRUE(parent.IsEnabled());
        EXPECT_EQ(CMessageBox::Open(), nullptr);
    }
}

// The newline splits the text into two label lines, each centred near x = 180, the middle of the
// two-button row: (44 + 316) / 2.
TEST(MessageBox, LineBreakGivesTwoCentredLinesAndNoButtonMode)
{
    Parent parent;
    ASSERT_TRUE(parent.Create());
    parent.Show();
    const int result = ShowAndAct(parent, u"安装路径不存在\n请重新设置安装路径",
                                  MessageBoxButtons::OneButton(), [&](CMessageBox& box) {
        auto* text = box.Find<kit::Label>("text_msg");
        ASSERT_NE(text, nullptr);
        const std::vector<kit::Rect> lines = text->LineRects();
        ASSERT_EQ(lines.size(), 2u);
        for (const kit::Rect& line : lines)
            EXPECT_NEAR((line.left + line.right) / 2.0, 180.0, 1.0);
        kt::Click(box, *box.FindByName("btn_ok"));
    });
    EXPECT_EQ(result, 1);

    // Mode 5 matches neither layout, so both buttons are hidden and only btn_close can end the
    // box, giving 2.
    const int none = ShowAndAct(parent, u"x", MessageBoxButtons{5, u"a", u"b"}, [&](CMessageBox& box) {
        EXPECT_FALSE(box.FindByName("btn_ok")->IsVisible());
        EXPECT_FALSE(box.FindByName("btn_cancel")->IsVisible());
        kt::Click(box, *box.FindByName("btn_close"));
    });
    EXPECT_EQ(none, 2);
}

}  // namespace
