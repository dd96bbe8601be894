/*
 * Tests the kit's widgets and windows against one App shared by every test. A global test
 * environment hands g_app to UiEnvironment and then adds two test layouts to the installer's
 * resources. Probe is a HostWindow that records the commands, messages, edit changes and timer
 * ticks reaching it, so tests can check what input actually arrived. Box ends a modal dialog with
 * a value chosen by which button was pressed. The tests drive input through the kit::testing
 * helpers, often at fixed coordinates of the installer's main layout. They cover layout
 * validation, skin stretching, button states, modal loops, the edit box, cross-thread messages and
 * timers, and caption dragging.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/kit.h"
#include "kit/testing.h"
#include "res/res.h"
#include "tests/support/ui_environment.h"

namespace {

namespace kt = kit::testing;

// Read only after the environment's SetUp has run, which happens before any test body.
kit::App* g_app = nullptr;

// Layouts of these tests, beside the installer's own resources (whose images they use).
const char kProbeLayout[] = R"(<window name="probe" size="300,80" wndType="appMain">
  <skin>
    <imglist name="t_list" src="img:btn_bkg1" states="4"/>
  </skin>
  <root>
    <imgbtn name="frame" pos="0,0,@300,@36" skin="skin_btn_bkg1"/>
    <imgbtn name="list" pos="0,40,@300,@36" skin="t_list"/>
  </root>
</window>)";
// Reference rendering: skin_btn_bkg1 filling a 124 x 36 window, to compare corners against the 300
// px wide one.
const char kNaturalLayout[] = R"(<window size="124,36"><root>
    <imgbtn name="frame" pos="0,0,-0,-0" skin="skin_btn_bkg1"/>
  </root></window>)";

// The entries point into the static layout arrays, and strlen leaves out the terminator.
std::vector<kit::ResourceEntry> TestEntries()
{
    auto e = [](const char* name, const char* text) {
        return kit::ResourceEntry{"LAYOUT", name, reinterpret_cast<const unsigned char*>(text), std::strlen(text)};
    };
    return {e("T_PROBE", kProbeLayout), e("T_NATURAL", kNaturalLayout)};
}

// The installer's resources plus the test layouts.
class KitEnv : public test_support::UiEnvironment {
public:
    KitEnv() : UiEnvironment(&g_app) {}
    void SetUp() override
    {
        UiEnvironment::SetUp();
        // Static, so the vector and its entries live for the rest of the process once they have
        // been added to the app.
        static const std::vector<kit::ResourceEntry> entries = TestEntries();
        g_app->AddResources(entries);
    }
};
// Registered during static initialisation so it runs before the first test; googletest owns and
// deletes the environment.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KitEnv);

// Window that records what reaches it.
class Probe : public kit::HostWindow {
public:
    using HostWindow::HostWindow;
    std::vector<std::string> commands;
    std::vector<kit::Message> messages;
    int timerTicks = 0;
    int editChanges = 0;
    int stopTimerAfter = 0;
    // A negative default, so no timer id matches until a test picks one.
    int witnessTimer = -1;  // ticks of this id are counted apart
    int witnessTicks = 0;

protected:
    void OnCommand(kit::Widget& w) override { commands.push_back(w.Name()); }
    void OnMessage(const kit::Message& m) override { messages.push_back(m); }
    void OnEditChange(kit::Edit&) override { ++editChanges; }
    // Witness ticks are counted apart and never stop their timer. Any other timer kills itself on
    // tick number stopTimerAfter. Because counting starts at 1, a stopTimerAfter of 0 never stops
    // one.
    void OnTimer(int id) override
    {
        if (id == witnessTimer) {
            ++witnessTicks;
            return;
        }
        ++timerTicks;
        if (timerTicks == stopTimerAfter)
            KillTimer(id);
    }
};

// The message box with its button commands.
class Box : public kit::HostDialog {
public:
    using HostDialog::HostDialog;

protected:
    // btn_ok ends the modal loop with 1, and cancel or close ends it with 2. Any other command
    // goes to the base class.
    void OnCommand(kit::Widget& w) override
    {
        if (w.Name() == "btn_ok")
            EndDialog(1);
        else if (w.Name() == "btn_cancel" || w.Name() == "btn_close")
            EndDialog(2);
        else
            HostDialog::OnCommand(w);
    }
};

// Each layout is invalid in exactly one way, and the error must name the offending token. The last
// case is truncated XML, whose error names the resource itself. Every case is registered under its
// own T_BADi name, so no case finds an earlier one's layout.
TEST(KitLayout, EveryAttributeMustBeKnown)
{
    struct Case {
        const char* layout;
        const char* mentions;
    };
    const Case cases[] = {
        {R"(<window size="10,10"><root><text foo="1"/></root></window>)", "foo"},
        {R"(<window size="10,10"><root><imgbtn pos="0,0,@5,@5" skin="nope"/></root></window>)", "nope"},
        {R"(<window size="10,10"><root><text pos="0,0,@x,1"/></root></window>)", "@x"},
        {R"(<window size="10,10"><root><text colorText="@color/purple"/></root></window>)", "purple"},
        {R"(<window size="10,10"><root><text text="@string/missing_key"/></root></window>)", "missing_key"},
        {R"(<window size="10,10"><root><text font="size:3"/></root></window>)", "size:3"},
        {R"(<window size="10,10"><root><edit inset="1,2"/></root></window>)", "inset"},
        {R"(<window size="10,10"><root><tabctrl tabHeight="20"/></root></window>)", "tabHeight"},
        {R"(<window size="10,10"><root><button/></root></window>)", "button"},
        {R"(<window size="10,10"><root><text><text/></text></root></window>)", "cannot sit"},
        {R"(<window size="10,10"><root><page/></root></window>)", "cannot sit"},
        {R"(<window size="10,10" shadow="1"><root/></window>)", "shadow"},
        {R"(<window size="10,10" resizable="1"><root/></window>)", "resizable"},
        {R"(<window><root/></window>)", "size"},
        {R"(<window size="10,10"><skin><imgframe name="s" src="img:nothing"/></skin><root/></window>)", "img:nothing"},
        {R"(<window size="10,10"><skin><imglist name="s" src="img:btn_min" states="4" stateMap="0-1-2-4"/></skin><root/></window>)", "stateMap"},
        {R"(<window size="10,10"><root><text)", "LAYOUT:T_BAD"},
    };
    std::vector<kit::ResourceEntry> entries;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].layout);
        // A deque never moves its elements on push_back, so each c_str() stored in an entry stays
        // valid.
        static std::deque<std::string> names;  // entries point into these
        names.push_back("T_BAD" + std::to_string(i));
        const kit::ResourceEntry e{"LAYOUT", names.back().c_str(),
                                   reinterpret_cast<const unsigned char*>(cases[i].layout),
                                   std::strlen(cases[i].layout)};
        // Keeps every added entry vector alive beyond the loop iteration.
        static std::deque<std::vector<kit::ResourceEntry>> keep;
        keep.push_back({e});
        g_app->AddResources(keep.back());
        kit::HostWindow w("LAYOUT:" + names.back());
        std::string error;
        EXPECT_FALSE(w.Create(nullptr, &error));
        EXPECT_FALSE(w.IsCreated());
        EXPECT_NE(error.find(cases[i].mentions), std::string::npos) << error;
    }
    // A name with no resource at all must fail with "not found".
    kit::HostWindow missing("LAYOUT:NOT_THERE");
    std::string error;
    EXPECT_FALSE(missing.Create(nullptr, &error));
    EXPECT_NE(error.find("not found"), std::string::npos);
}

TEST(KitSkin, ImgFrameKeepsCornersImgListStretches)
{
    kit::HostWindow stretched("LAYOUT:T_PROBE");
    kit::HostWindow natural("LAYOUT:T_NATURAL");
    ASSERT_TRUE(stretched.Create());
    ASSERT_TRUE(natural.Create());
    int same = 0, differ = 0;
    // Corners are 10 x 11 (the skin's margins): same pixels at 124 and at 300 wide.
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 10; ++x) {
            const std::pair<int, int> corners[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
            for (auto [right, bottom] : corners) {
                // For the bottom-right corner at x = y = 0 this reads natural (114, 25) against
                // stretched (290, 25).
                int nx = right ? 124 - 10 + x : x, ny = bottom ? 36 - 11 + y : y;
                int sx = right ? 300 - 10 + x : x;
                kit::Color a = natural.PixelAt(nx, ny);
                kit::Color b = stretched.PixelAt(sx, ny);
                EXPECT_EQ(a.a, b.a) << nx << "," << ny;
                if (a.a > 200) {
                    EXPECT_NEAR(a.r, b.r, 1);
                    EXPECT_NEAR(a.g, b.g, 1);
                    EXPECT_NEAR(a.b, b.b, 1);
                }
                // The image list scales its whole frame, corners included.
                kit::Color c = stretched.PixelAt(sx, 40 + ny);
                (c == b ? same : differ) += 1;
            }
        }
    // More than 20 of the 440 image-list samples must differ from the frame's, proving the list
    // did not keep its corners.
    EXPECT_GT(differ, 20);
    // Transparent where the bevel cuts the corner, opaque inside.
    EXPECT_EQ(stretched.PixelAt(0, 0).a, 0);
    // (150, 18) lies mid-frame, away from any corner.
    EXPECT_EQ(stretched.PixelAt(150, 18).a, 255);
}

TEST(KitButton, FourStatesDrawDifferentlyAndDisabledIgnoresClicks)
{
    Probe w(res::kMainLayout);
    ASSERT_TRUE(w.Create());
    w.Show();
    auto* b = w.Find<kit::ImageButton>("btn_install");
    ASSERT_NE(b, nullptr);
    kit::Rect r = b->GetRect();
    // Sampled beside the label, so text does not hide the background change between states.
    const int px = r.left + 6, py = r.top + 18;  // beside the text
    kit::Color normal = w.PixelAt(px, py);
    kt::MoveMouse(w, px, py);
    EXPECT_EQ(b->State(), kit::WidgetState::Hover);
    kit::Color hover = w.PixelAt(px, py);
    b->SetPressed(true);
    kit::Color pressed = w.PixelAt(px, py);
    b->SetPressed(false);
    b->SetEnabled(false);
    kit::Color disabled = w.PixelAt(px, py);
    EXPECT_NE(normal, hover);
    EXPECT_NE(normal, pressed);
    EXPECT_NE(normal, disabled);
    EXPECT_NE(hover, pressed);

    // A disabled button neither commands nor leaves the Disabled state when clicked.
    kt::Click(w, *b);
    EXPECT_TRUE(w.commands.empty());
    EXPECT_EQ(b->State(), kit::WidgetState::Disabled);
    b->SetEnabled(true);
    // Both the connected callback and OnCommand fire for one click.
    int connected = 0;
    w.Connect("btn_install", [&] { ++connected; });
    kt::Click(w, *b);
    ASSERT_EQ(w.commands.size(), 1u);
    EXPECT_EQ(w.commands[0], "btn_install");
    EXPECT_EQ(connected, 1);
    // Press on the button, release elsewhere: no click.
    kt::Drag(w, px, py, 10, 10);
    EXPECT_EQ(w.commands.size(), 1u);
    EXPECT_EQ(b->State(), kit::WidgetState::Normal);
    // Widgets on hidden pages take no clicks: the stop button shares the install button's place.
    kt::Click(w, *w.FindByName("btn_stop"));
    // The click at btn_stop's place reaches the visible install button, giving its second command.
    EXPECT_EQ(w.commands, (std::vector<std::string>{"btn_install", "btn_install"}));
}

// Each case runs a full modal loop. A posted task checks the state from inside the loop, then a
// nested task closes the box.
TEST(KitDialog, ModalDisablesParentUntilItCloses)
{
    struct Case {
        const char* how;
        std::function<void(Box&)> close;
        int result;
    };
    // The two ways a modal loop ends: a command that ends the dialog with its own value, and a
    // close request. Which button of the message box gives which result is message_box_test's.
    const Case cases[] = {
        {"command", [](Box& b) { kt::PushClick(b, 106, 138); }, 1},
        {"window close", [](Box& b) { kt::RequestClose(b); }, 2},
    };
    Probe main(res::kMainLayout);
    ASSERT_TRUE(main.Create());
    main.Show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Box box(res::kMessageBoxLayout);
        bool checked = false;
        // Runs inside DoModal. The click on the parent and both keys must not produce commands
        // while the box is modal.
        g_app->PostTask([&] {
            EXPECT_FALSE(main.IsEnabled());
            EXPECT_TRUE(box.IsModalRunning());
            EXPECT_TRUE(box.IsShown());
            kt::PushClick(main, 754, 472);  // the parent's install button
            // Escape and Enter press widgets 1 and 2, which this layout lacks.
            kt::PressKey(box, kt::keys::kEscape);
            kt::PressKey(box, kt::keys::kReturn);
            g_app->PostTask([&] {
                EXPECT_TRUE(main.commands.empty());
                EXPECT_TRUE(box.IsCreated());
                checked = true;
                c.close(box);
            });
        });
        // DoModal returns the value the closing path chose, re-enables the parent and destroys the
        // box.
        EXPECT_EQ(box.DoModal(&main), c.result);
        EXPECT_TRUE(checked);
        EXPECT_TRUE(main.IsEnabled());
        EXPECT_FALSE(box.IsCreated());
        EXPECT_TRUE(main.commands.empty());
    }
    // After the loops the parent takes clicks again.
    kt::Click(main, 754, 472);
    EXPECT_EQ(main.commands.size(), 1u);

    // A parent that was already disabled stays disabled.
    main.Enable(false);
    Box box(res::kMessageBoxLayout);
    g_app->PostTask([&] { kt::PushClick(box, 106, 138); });
    EXPECT_EQ(box.DoModal(&main), 1);
    EXPECT_FALSE(main.IsEnabled());
    main.Enable(true);

    // A box whose layout cannot be created returns 0 without disabling the parent.
    Box broken("LAYOUT:NOT_THERE");
    EXPECT_EQ(broken.DoModal(&main), 0);
    EXPECT_TRUE(main.IsEnabled());
}

// Walks the edit box through typing, keyboard selection, the clipboard, the right-click menu and
// focus.
TEST(KitEdit, TypingSelectionClipboardAndMenu)
{
    Probe w(res::kMainLayout);
    ASSERT_TRUE(w.Create());
    w.Show();
    auto* e = w.Find<kit::Edit>("edid_install_dir");
    ASSERT_NE(e, nullptr);
    kt::Click(w, *e);
    ASSERT_TRUE(e->HasFocus());
    kt::TypeText(w, "abc");
    kt::TypeText(w, "中文游戏");
    EXPECT_EQ(e->Text(), u"abc中文游戏");
    // Three ASCII characters plus four Chinese ones make 7 UTF-16 units, so the caret ends at 7.
    EXPECT_EQ(e->Caret(), 7u);
    EXPECT_EQ(w.editChanges, 2);  // one per text event
    // Two Shift+Left presses from 7 select units 5 to 7, the last two characters.
    kt::PressKey(w, kt::keys::kLeft, kt::keys::kShift);
    kt::PressKey(w, kt::keys::kLeft, kt::keys::kShift);
    EXPECT_EQ(e->SelectionStart(), 5u);
    EXPECT_EQ(e->SelectionEnd(), 7u);
    kt::PressKey(w, 'c', kt::keys::kCtrl);
    EXPECT_EQ(kt::ClipboardText(), "游戏");
    // Home then Delete removes the leading 'a'. End then Backspace removes the final character.
    kt::PressKey(w, kt::keys::kHome);
    kt::PressKey(w, kt::keys::kDelete);
    kt::PressKey(w, kt::keys::kEnd);
    kt::PressKey(w, kt::keys::kBackspace);
    EXPECT_EQ(e->Text(), u"bc中文游");
    // Ctrl+V inserts the copied two characters at the caret, which is at the end.
    kt::PressKey(w, 'v', kt::keys::kCtrl);
    EXPECT_EQ(e->Text(), u"bc中文游游戏");

    // Right-click menu.
    kit::Rect r = e->GetRect();
    // Button 3 is the right button, which opens the menu as an overlay.
    kt::Click(w, r.left + 100, r.top + 18, 3);
    ASSERT_NE(w.CurrentOverlay(), nullptr);
    // The empty entry sits between "delete" and "select all".
    EXPECT_EQ(w.CurrentOverlay()->Items(),
              (std::vector<std::string>{"cut", "copy", "paste", "delete", "", "select all"}));
    // The paste above left the caret after the pasted text with nothing selected.
    EXPECT_FALSE(w.CurrentOverlay()->ItemEnabled("cut"));  // nothing selected yet
    EXPECT_TRUE(w.CurrentOverlay()->ItemEnabled("paste"));
    ASSERT_TRUE(kt::ClickMenuItem(w, "select all"));
    EXPECT_EQ(w.CurrentOverlay(), nullptr);
    EXPECT_EQ(e->SelectionEnd() - e->SelectionStart(), e->Text().size());
    kt::Click(w, r.left + 100, r.top + 18, 3);
    // "cut" after "select all" empties the box and puts the whole text on the clipboard.
    ASSERT_TRUE(kt::ClickMenuItem(w, "cut"));
    EXPECT_EQ(e->Text(), u"");
    EXPECT_EQ(kt::ClipboardText(), "bc中文游游戏");
    kt::Click(w, r.left + 100, r.top + 18, 3);
    ASSERT_TRUE(kt::ClickMenuItem(w, "paste"));
    EXPECT_EQ(e->Text(), u"bc中文游游戏");
    kt::Click(w, r.left + 100, r.top + 18, 3);
    ASSERT_TRUE(kt::ClickMenuItem(w, "select all"));
    kt::Click(w, r.left + 100, r.top + 18, 3);
    ASSERT_TRUE(kt::ClickMenuItem(w, "copy"));
    // "delete" clears the selection without changing the clipboard, so the box ends empty.
    kt::Click(w, r.left + 100, r.top + 18, 3);
    ASSERT_TRUE(kt::ClickMenuItem(w, "delete"));
    EXPECT_EQ(e->Text(), u"");
    // A press outside closes the menu without acting.
    kt::Click(w, r.left + 100, r.top + 18, 3);
    ASSERT_NE(w.CurrentOverlay(), nullptr);
    // The press at (100, 100) lies outside both the menu and the box.
    kt::Click(w, 100, 100);
    EXPECT_EQ(w.CurrentOverlay(), nullptr);
    EXPECT_EQ(e->Text(), u"");
    EXPECT_TRUE(w.commands.empty());

    // Text set by code is not a user change; a long text scrolls and keeps the caret in view.
    int before = w.editChanges;
    // Only user edits raise OnEditChange, so editChanges must stay the same here.
    e->SetText(u"/home/player/Games/pbe");
    EXPECT_EQ(w.editChanges, before);
    kt::Click(w, *e);
    kt::PressKey(w, kt::keys::kEnd);
    kt::TypeText(w, "/a/very/long/folder/name/that/does/not/fit/in/the/box");
    EXPECT_EQ(e->Caret(), e->Text().size());
    EXPECT_GT(w.editChanges, before);
    // Focus leaves with a click elsewhere; typing then goes nowhere.
    kt::Click(w, 100, 100);
    EXPECT_FALSE(e->HasFocus());
    std::u16string kept = e->Text();
    kt::TypeText(w, "x");
    EXPECT_EQ(e->Text(), kept);
}

// Covers messages from other threads, timers, and the exit code of the run loop.
TEST(KitLoop, MessagesFromOtherThreadsTimersAndExitCode)
{
    auto w = std::make_unique<Probe>(res::kMainLayout);
    ASSERT_TRUE(w->Create());
    kit::WindowHandle h = w->Handle();
    EXPECT_TRUE(g_app->IsWindow(h));
    // IsWindow must give the same answer from a thread other than the UI thread.
    EXPECT_TRUE(std::async(std::launch::async, [&] { return g_app->IsWindow(h); }).get());

    std::atomic<int> freed{0};
    // The deleter counts frees, showing when the kit lets go of each payload.
    auto payload = [&freed](int v) { return std::shared_ptr<int>(new int(v), [&freed](int* p) { ++freed; delete p; }); };
    std::thread t([&] {
        for (int i = 0; i < 20; ++i) {
            kit::Message m{2025, static_cast<std::uintptr_t>(i), 0};
            m.SetPayload(payload(i));
            EXPECT_TRUE(g_app->PostMessage(h, std::move(m)));
        }
    });
    // Joining first means all 20 messages are queued before Pump. They must then arrive in posting
    // order.
    t.join();
    kt::Pump();
    ASSERT_EQ(w->messages.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(w->messages[i].id, 2025u);
        EXPECT_EQ(w->messages[i].wParam, static_cast<std::uintptr_t>(i));
        ASSERT_NE(w->messages[i].Payload<int>(), nullptr);
        EXPECT_EQ(*w->messages[i].Payload<int>(), i);
        // A payload reads back only as the type it was stored as; asking for another type gives
        // null.
        EXPECT_EQ(w->messages[i].Payload<unsigned>(), nullptr);  // read back only as what was given
    }
    w->messages.clear();
    // The recorded messages held the last references, so clearing them frees all 20 payloads.
    EXPECT_EQ(freed, 20);

    // Timers tick on the UI thread until killed.
    w->stopTimerAfter = 3;
    w->SetTimer(80, 5);
    g_app->RunUntil([&] { return w->timerTicks >= 3; });
    // A timer of the same period, started later, ticks three times: the killed one would have
    // come due meanwhile.
    w->witnessTimer = 81;
    w->SetTimer(81, 5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    g_app->RunUntil([&] {
        return w->witnessTicks >= 3 || std::chrono::steady_clock::now() > deadline;
    });
    w->KillTimer(81);
    EXPECT_EQ(w->witnessTicks, 3);
    EXPECT_EQ(w->timerTicks, 3);

    // A message still queued when its window goes is dropped and its payload freed.
    freed = 0;
    EXPECT_TRUE(g_app->PostMessage(h, kit::Message{7, 0, 0, payload(1)}));
    w->Destroy();
    EXPECT_FALSE(g_app->IsWindow(h));
    EXPECT_FALSE(std::async(std::launch::async, [&] { return g_app->IsWindow(h); }).get());
    // Posting to a destroyed handle is refused, and its payload is freed at once: that is the 1
    // here. The message queued before Destroy is freed only when Pump drops it, making 2.
    EXPECT_FALSE(g_app->PostMessage(h, kit::Message{8, 0, 0, payload(2)}));
    EXPECT_EQ(freed, 1);
    kt::Pump();
    EXPECT_TRUE(w->messages.empty());
    EXPECT_EQ(freed, 2);

    // Destroying the application's main window ends the loop with code 1.
    Probe main(res::kMainLayout);
    ASSERT_TRUE(main.Create());
    main.Show();
    // The task runs inside Run. It clicks btn_min, then destroys the main window, which ends the
    // loop.
    g_app->PostTask([&] { kt::Click(main, *main.FindByName("btn_min")); main.Destroy(); });
    EXPECT_EQ(g_app->Run(), 1);
    EXPECT_EQ(main.commands, std::vector<std::string>{"btn_min"});
}

// A drag on the caption moves the window by the drag distance, here (50, 30). A drag that starts
// on a button moves nothing and, ending off it, issues no command.
TEST(KitWindow, CaptionDragsTheWindowButtonsDoNot)
{
    Probe w(res::kMainLayout);
    ASSERT_TRUE(w.Create());
    w.Show();
    w.CenterWindow();
    int x0 = 0, y0 = 0;
    w.GetPosition(&x0, &y0);
    kt::Drag(w, 100, 40, 150, 70);  // on the caption
    int x1 = 0, y1 = 0;
    w.GetPosition(&x1, &y1);
    EXPECT_EQ(x1 - x0, 50);
    EXPECT_EQ(y1 - y0, 30);
    kt::Drag(w, 754, 472, 700, 400);  // on a button
    int x2 = 0, y2 = 0;
    w.GetPosition(&x2, &y2);
    EXPECT_EQ(x2, x1);
    EXPECT_EQ(y2, y1);
    EXPECT_TRUE(w.commands.empty());  // released away from it
}

}  // namespace
