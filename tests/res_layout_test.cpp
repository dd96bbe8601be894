/*
 * Checks that the resource bundle's layouts build the expected widgets: kind, window-pixel
 * rectangle, skin, text, colour, font and id. It also checks the image, string, colour and skin
 * tables, then saves screenshots and reads them back. A global environment is registered at static
 * initialisation and receives the address of g_app, which tests use to query resources and named
 * ids. Resolve finds a widget by name or by a path of child indexes; CheckTable compares a table
 * of expectations against the window. DecodePng, Near and SaveAndDecode compare a saved PNG with
 * the window's own pixels on a sparse grid, and the final test also inspects chosen pixels of the
 * progress bar, page 2 and both message-box forms.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <SDL.h>
#include <SDL_image.h>

#include "kit/kit.h"
#include "kit/testing.h"
#include "res/res.h"
#include "tests/support/ui_environment.h"

namespace {

// The tests dereference this pointer, so it must be set before they run; the environment below is
// given its address.
kit::App* g_app = nullptr;

// Calling AddGlobalTestEnvironment in a namespace-scope initialiser registers the environment
// before main runs the tests; googletest takes ownership of the object.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new test_support::UiEnvironment(&g_app));

// A widget by path: "p<page>/<child>/<child>..." from the tab page, or "/<child>/..." from the
// root; anything else is a name.
kit::Widget* Resolve(kit::HostWindow& w, const std::string& spec)
{
    // A spec is taken as a path only when it starts with 'p' or '/' and contains a '/'. Anything
    // else, including a name that starts with 'p' but has no '/' such as
    // "progress_download_install", is looked up by name.
    if (spec.empty() || (spec[0] != 'p' && spec[0] != '/') || spec.find('/') == std::string::npos)
        return w.FindByName(spec);
    kit::Widget* cur = w.Root();
    size_t pos = 0;
    // For "p2/1/2", stoi reads 2 from "2/1/2", stopping at the '/', and the walk starts from page
    // 2 of the tab control.
    if (spec[0] == 'p') {
        auto* tab = w.Find<kit::TabCtrl>("tab_install_page");
        if (!tab)
            return nullptr;
        cur = tab->Page(std::stoi(spec.substr(1)));
        pos = spec.find('/');
    }
    // Each step reads the index between this '/' and the next one: "p2/1/2" takes child 1 of the
    // page, then child 2 of that child. A trailing '/' ends the walk, and a missing page or widget
    // makes cur null.
    while (cur && pos != std::string::npos && pos + 1 < spec.size()) {
        size_t next = spec.find('/', pos + 1);
        // When there is no further '/', npos is passed as the length, so the rest of the string is
        // taken.
        size_t index = std::stoul(spec.substr(pos + 1, next == std::string::npos ? next : next - pos - 1));
        // An index past the last child gives null instead of reading out of range.
        cur = index < cur->Children().size() ? cur->Children()[index].get() : nullptr;
        pos = next;
    }
    return cur;
}

// One expected widget: its spec for Resolve, its Kind() string, and its rectangle as left, top,
// right, bottom.
struct Expect {
    const char* widget;
    const char* kind;
    kit::Rect rect;
    const char* skin;  // "" for none
};

// Window-pixel rectangles of the layouts.
const Expect kMain[] = {
    {"tab_install_page", "tabctrl", {0, 0, 864, 540}, ""},
    // Page 0
    {"p0/0", "caption", {0, 0, 864, 540}, "skin_dlg_bkg1"},
    {"p0/1", "caption", {0, 32, 864, 540}, ""},
    {"p0/2", "caption", {24, 56, 840, 516}, ""},
    {"btn_min", "imgbtn", {768, 68, 792, 92}, "skin_btn_min"},
    {"btn_close", "imgbtn", {800, 68, 824, 92}, "skin_btn_close"},
    {"edid_install_dir", "edit", {362, 454, 676, 490}, "skin_edit_bkg"},
    {"btn_install", "imgbtn", {692, 454, 816, 490}, "skin_btn_bkg1"},
    {"p0/2/4", "text", {362, 454, 438, 490}, ""},
    {"btn_select_dir", "imgbtn", {644, 458, 672, 486}, "skin_btn_select_folder"},
    // Page 1
    {"p1/0", "caption", {0, 0, 864, 540}, "skin_dlg_bkg1"},
    {"p1/1", "caption", {0, 32, 864, 540}, ""},
    {"p1/2", "caption", {24, 56, 840, 516}, ""},
    {"btn_min1", "imgbtn", {768, 68, 792, 92}, "skin_btn_min"},
    {"btn_close1", "imgbtn", {800, 68, 824, 92}, "skin_btn_close"},
    {"p1/2/2", "window", {362, 454, 676, 490}, ""},
    {"text_download_progress", "text", {516, 454, 676, 476}, ""},
    {"progress_download_install", "progress", {362, 484, 676, 490}, ""},
    {"btn_stop", "imgbtn", {692, 454, 816, 490}, "skin_btn_bkg1"},
    {"btn_retry", "imgbtn", {692, 454, 816, 490}, "skin_btn_bkg2"},
    // Page 2
    {"p2/0", "caption", {0, 32, 864, 540}, "skin_dlg_bkg2"},
    {"p2/1", "caption", {24, 56, 840, 516}, ""},
    {"btn_min2", "imgbtn", {768, 68, 792, 92}, "skin_btn_min"},
    {"btn_close2", "imgbtn", {800, 68, 824, 92}, "skin_btn_close"},
    {"p2/1/2", "img", {368, 297, 496, 329}, "skin_download_complete"},
    {"btn_start_game", "imgbtn", {296, 353, 420, 389}, "skin_btn_bkg2"},
    {"btn_start_acc", "imgbtn", {444, 353, 568, 389}, "skin_btn_bkg1"},
};

// The message box in its two-button form; "/0" is the root's first child and spans the whole 360
// by 200 dialog.
const Expect kBox[] = {
    {"/0", "caption", {0, 0, 360, 200}, ""},
    {"btn_close", "imgbtn", {323, 13, 347, 37}, "skin_btn_close"},
    {"btn_ok", "imgbtn", {44, 120, 168, 156}, "skin_btn_bkg2"},
    {"btn_cancel", "imgbtn", {192, 120, 316, 156}, "skin_btn_bkg1"},
};

// Each row's spec is attached to any failure in that row. If a widget cannot be resolved, the
// fatal assertion returns from CheckTable and the remaining rows are not checked.
void CheckTable(kit::HostWindow& w, const Expect* begin, const Expect* end)
{
    for (const Expect* e = begin; e != end; ++e) {
        SCOPED_TRACE(e->widget);
        kit::Widget* x = Resolve(w, e->widget);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->Kind(), e->kind);
        kit::Rect r = x->GetRect();
        EXPECT_EQ(r, e->rect) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
        EXPECT_EQ(x->SkinName(), e->skin);
    }
}

std::string ScreenshotDir()
{
    const char* d = std::getenv("QUILLANE_SCREENSHOT_DIR");
    // An unset or empty variable falls back to "screenshots", relative to the working directory.
    std::string dir = d && *d ? d : "screenshots";
    // This does nothing if the directory is already there.
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(ResLayout, MainWindowGeometryAndAttributes)
{
    kit::HostWindow w(res::kMainLayout);
    std::string error;
    // Create reports a failure reason through error, which is printed if it fails.
    ASSERT_TRUE(w.Create(nullptr, &error)) << error;
    EXPECT_EQ(w.ClientSize(), (kit::Size{864, 540}));
    EXPECT_EQ(w.WindowName(), "mainWindow");
    EXPECT_EQ(w.Title(), u"Quillane");
    EXPECT_TRUE(w.IsAppMain());
    EXPECT_FALSE(w.IsToolWindow());
    CheckTable(w, std::begin(kMain), std::end(kMain));

    // Page 1's size texts start empty, at the container's left plus 2, 14 high.
    auto* downloaded = w.Find<kit::Label>("text_size_downloaded");
    ASSERT_NE(downloaded, nullptr);
    // A label with no text gets a width of zero: left and right are both 364.
    EXPECT_EQ(downloaded->GetRect(), (kit::Rect{364, 460, 364, 474}));

    auto* tab = w.Find<kit::TabCtrl>("tab_install_page");
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->CurSel(), 0);
    EXPECT_EQ(tab->PageCount(), 3);
    auto* edit = w.Find<kit::Edit>("edid_install_dir");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->Id(), 100);
    EXPECT_EQ(edit->Inset(), (kit::Rect{76, 0, 50, 0}));
    EXPECT_EQ(edit->TextColor(), (kit::Color{255, 255, 255, 255}));
    EXPECT_EQ(edit->Font(), (kit::FontSpec{-2, true}));
    EXPECT_TRUE(edit->NotifiesChange());
    auto* install = w.Find<kit::ImageButton>("btn_install");
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->Text(), u"下载安装");
    EXPECT_EQ(install->TextColor(), (kit::Color{0x07, 0x2C, 0x84, 255}));
    EXPECT_EQ(install->Font(), (kit::FontSpec{0, true}));
    EXPECT_STREQ(install->CursorName(), "hand");
    // This label has no name, so it is reached by its path on page 0; dynamic_cast gives null if
    // the widget there is not a Label.
    auto* tip = dynamic_cast<kit::Label*>(Resolve(w, "p0/2/4"));
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->Text(), u"安装路径：");
    auto* progress = w.Find<kit::ProgressBar>("progress_download_install");
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->Min(), 0);
    EXPECT_EQ(progress->Max(), 100);
    EXPECT_EQ(progress->Value(), 0);
    EXPECT_EQ(w.Find<kit::Label>("text_size_delimiter")->Text(), u"/");
    EXPECT_EQ(w.Find<kit::Label>("text_size_downloaded")->TextColor(), (kit::Color{0xFF, 0xE6, 0x87, 255}));
    EXPECT_EQ(w.Find<kit::ImageButton>("btn_start_acc")->Text(), u"立即加速");
    EXPECT_EQ(w.Find<kit::ImageButton>("btn_start_game")->Text(), u"开始游戏");
    // A name of another kind gives nothing.
    EXPECT_EQ(w.Find<kit::Edit>("btn_install"), nullptr);
    EXPECT_EQ(w.Find<kit::Label>("no_such_widget"), nullptr);
}

TEST(ResLayout, MessageBoxGeometryBothForms)
{
    kit::HostDialog box(res::kMessageBoxLayout);
    std::string error;
    ASSERT_TRUE(box.Create(nullptr, &error)) << error;
    EXPECT_EQ(box.ClientSize(), (kit::Size{360, 200}));
    // The dialog is a tool window, and the main window is not.
    EXPECT_TRUE(box.IsToolWindow());
    EXPECT_FALSE(box.IsAppMain());
    EXPECT_EQ(box.Root()->SkinName(), "skin_message_box_bkg");
    CheckTable(box, std::begin(kBox), std::end(kBox));
    auto* msg = box.Find<kit::Label>("text_msg");
    ASSERT_NE(msg, nullptr);
    msg->SetText(u"安装路径不存在");
    kit::Rect r = msg->GetRect();
    EXPECT_EQ(r.left, 34);
    EXPECT_EQ(r.top, 48);
    EXPECT_EQ(r.right, 326);
    // The message label's height is its content height when wrapped to the label's own width.
    EXPECT_EQ(r.Height(), msg->ContentSize(r.Width()).height);
    EXPECT_GT(r.Height(), 0);

    // A position from the middle: 180 - 62 = 118, 124 wide, 36 high.
    auto* ok = box.Find<kit::ImageButton>("btn_ok");
    ASSERT_TRUE(ok->SetPos("|-62,120,@124,@36"));
    // 118 + 124 = 242 and 120 + 36 = 156.
    EXPECT_EQ(ok->GetRect(), (kit::Rect{118, 120, 242, 156}));
}

// The three size labels sit on one row: each is as wide as its text unwrapped (ContentSize(-1))
// and starts 3 pixels right of the previous label's right edge, so the delimiter and the total
// move whenever the downloaded text changes width.
TEST(ResLayout, SizeTextsTakeContentWidthThreeApart)
{
    kit::HostWindow w(res::kMainLayout);
    ASSERT_TRUE(w.Create());
    auto* a = w.Find<kit::Label>("text_size_downloaded");
    auto* d = w.Find<kit::Label>("text_size_delimiter");
    auto* t = w.Find<kit::Label>("text_size_total");
    ASSERT_TRUE(a && d && t);
    const std::u16string downloaded[] = {u"1023B", u"1.0KB", u"1024.0KB", u"512.5MB", u"1099511627776B"};
    int lastRight = -1;
    for (const auto& text : downloaded) {
        SCOPED_TRACE(kit::ToUtf8(text));
        a->SetText(text);
        // The total keeps one text, so only the downloaded label's width changes from one step to
        // the next.
        t->SetText(u"2.5GB");
        kit::Rect ra = a->GetRect(), rd = d->GetRect(), rt = t->GetRect();
        EXPECT_EQ(ra.left, 364);
        EXPECT_EQ(ra.Width(), a->ContentSize(-1).width);
        EXPECT_GT(ra.Width(), 0);
        EXPECT_EQ(rd.left, ra.right + 3);
        EXPECT_EQ(rd.Width(), d->ContentSize(-1).width);
        EXPECT_EQ(rt.left, rd.right + 3);
        EXPECT_EQ(rt.Width(), t->ContentSize(-1).width);
        for (const kit::Rect& r : {ra, rd, rt}) {
            // The row stays 14 pixels high, from 460 to 474, for every text.
            EXPECT_EQ(r.top, 460);
            EXPECT_EQ(r.bottom, 474);
        }
        EXPECT_NE(ra.right, lastRight);  // a longer text moves the others
        lastRight = ra.right;
    }
}

TEST(ResLayout, RetryAndStopShareOneRectangleOneVisible)
{
    kit::HostWindow w(res::kMainLayout);
    ASSERT_TRUE(w.Create());
    auto* stop = w.Find<kit::ImageButton>("btn_stop");
    auto* retry = w.Find<kit::ImageButton>("btn_retry");
    ASSERT_TRUE(stop && retry);
    EXPECT_EQ(stop->GetRect(), retry->GetRect());
    EXPECT_TRUE(stop->IsVisible());
    EXPECT_FALSE(retry->IsVisible());
    // Swapped as after a failure: a click on the shared place reaches the visible one.
    w.Find<kit::TabCtrl>("tab_install_page")->SetCurSel(1);
    stop->SetVisible(false);
    retry->SetVisible(true);
    int stops = 0, retries = 0;
    w.Connect("btn_stop", [&] { ++stops; });
    w.Connect("btn_retry", [&] { ++retries; });
    // The click lands on the rectangle both buttons share; only the visible retry button may
    // respond.
    kit::testing::Click(w, *retry);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(stops, 0);
}

TEST(ResLayout, LongMessageWrapsWithin296AndStaysCentred)
{
    kit::HostDialog box(res::kMessageBoxLayout);
    ASSERT_TRUE(box.Create());
    auto* msg = box.Find<kit::Label>("text_msg");
    ASSERT_NE(msg, nullptr);
    // The message label wraps and is limited to 296 pixels.
    EXPECT_TRUE(msg->IsMultiLine());
    EXPECT_EQ(msg->MaxWidth(), 296);
    struct Case {
        std::u16string text;
        size_t minLines;
    };
    // The first text breaks at an explicit newline; the other two must wrap by width to give at
    // least two lines.
    const Case cases[] = {
        {u"安装路径不存在\n请重新设置安装路径", 2},
        {u"当前安装未完成，确认退出吗？当前安装未完成，确认退出吗？当前安装未完成，确认退出吗？", 2},
        {u"The installation folder could not be created because the disk is full", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kit::ToUtf8(c.text));
        msg->SetText(c.text);
        kit::Rect r = msg->GetRect();
        auto lines = msg->LineRects();
        ASSERT_GE(lines.size(), c.minLines);
        // The label's height runs from the top of the first line to the bottom of the last.
        EXPECT_EQ(r.Height(), lines.back().bottom - lines.front().top);
        for (const kit::Rect& l : lines) {
            EXPECT_LE(l.Width(), 296);
            EXPECT_GE(l.left, r.left);
            EXPECT_LE(l.right, r.right);
            // Each line's centre lies within one pixel of the label's centre, so short lines are
            // centred rather than left-aligned.
            EXPECT_NEAR((l.left + l.right) / 2.0, (r.left + r.right) / 2.0, 1.0);
        }
    }
}

// Ids: the fixed table, sorted by name, and every name in it used by a layout.
TEST(ResLayout, NamedIdsAreTheFixedTable)
{
    // The expected name-to-id table; edid_install_dir has the fixed id 100, and the other names
    // have ids above 65535.
    const std::map<std::string, int> expected = {
        {"_name_start", 65535},
        {"btn_cancel", 65556},
        {"btn_close", 65538},
        {"btn_close1", 65542},
        {"btn_close2", 65551},
        {"btn_install", 65539},
        {"btn_min", 65537},
        {"btn_min1", 65541},
        {"btn_min2", 65550},
        {"btn_ok", 65555},
        {"btn_retry", 65549},
        {"btn_select_dir", 65540},
        {"btn_start_acc", 65553},
        {"btn_start_game", 65552},
        {"btn_stop", 65548},
        {"edid_install_dir", 100},
        {"progress_download_install", 65547},
        {"tab_install_page", 65536},
        {"text_download_progress", 65546},
        {"text_msg", 65554},
        {"text_size_delimiter", 65544},
        {"text_size_downloaded", 65543},
        {"text_size_total", 65545},
    };
    const auto ids = res::NamedIds();
    ASSERT_EQ(ids.size(), expected.size());
    auto want = expected.begin();
    for (const kit::NamedId& entry : ids) {  // a map iterates in name order, as the table must
        EXPECT_EQ(entry.name, want->first);
        EXPECT_EQ(entry.id, want->second) << entry.name;
        // The app's own lookup agrees with the table for every name.
        EXPECT_EQ(g_app->NamedIdOf(want->first), want->second) << want->first;
        ++want;
    }
    // _name_start is in the table but named by no layout, so it is added here for the two sets to
    // be comparable.
    std::set<std::string> used = {"_name_start"};
    for (const char* layout : {res::kMainLayout, res::kMessageBoxLayout}) {
        auto text = g_app->Resources().FindText(layout);
        ASSERT_TRUE(text);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_buffer(text->data(), text->size()));
        // The XPath picks every element below a root element that carries a name attribute.
        for (pugi::xpath_node n : doc.select_nodes("//root//*[@name]"))
            used.insert(n.node().attribute("name").value());
    }
    std::set<std::string> names;
    for (const auto& [name, id] : expected)
        names.insert(name);
    // Every name in the table is used by a layout, and every name used is in the table.
    EXPECT_EQ(used, names);
    kit::HostWindow w(res::kMainLayout);
    ASSERT_TRUE(w.Create());
    EXPECT_EQ(w.FindByName("btn_retry")->Id(), 65549);
    // Looking up by id 100 and by name gives the same widget.
    EXPECT_EQ(w.FindById(100), w.FindByName("edid_install_dir"));
}

TEST(ResLayout, ResourcesAndTables)
{
    struct Img {
        const char* id;
        int w, h;
    };
    const Img images[] = {
        {"IMG:dlg_bkg1", 864, 540},         {"IMG:dlg_bkg2", 864, 508},       {"IMG:btn_bkg1", 496, 36},
        {"IMG:btn_bkg2", 496, 36},          {"IMG:btn_close", 96, 24},        {"IMG:btn_min", 96, 24},
        {"IMG:btn_select_folder", 112, 28}, {"IMG:edit_bkg", 144, 36},        {"IMG:progress_bkgnd", 316, 6},
        {"IMG:progress_frgnd", 147, 6},     {"IMG:download_complete", 128, 32}, {"IMG:game_logo1", 271, 56},
        {"IMG:message_box_bkg", 360, 200},
    };
    for (const Img& i : images) {
        SCOPED_TRACE(i.id);
        auto data = g_app->Resources().Find(i.id);
        ASSERT_TRUE(data);
        // More than 24 bytes guarantees that offsets 16 to 25 can be read.
        ASSERT_GT(data->size(), 24u);
        const std::uint8_t* d = data->data();
        // Reads a big-endian 32-bit number at offset o, the byte order PNG uses.
        auto be32 = [&](int o) { return d[o] << 24 | d[o + 1] << 16 | d[o + 2] << 8 | d[o + 3]; };
        // Bytes 1 to 3 of a PNG signature are the letters "PNG".
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d) + 1, 3), "PNG");
        // In a PNG, the first chunk's data starts at byte 16 with the width, followed by the
        // height at 20; byte 24 is the bit depth and byte 25 the colour type.
        EXPECT_EQ(be32(16), i.w);
        EXPECT_EQ(be32(20), i.h);
        EXPECT_EQ(d[25], 6);  // colour type: RGB with alpha
        EXPECT_NE(g_app->LoadImage(i.id), nullptr);
    }
    // Lookups ignore the case of both the type prefix and the name ("img:DLG_BKG1" matches
    // "IMG:dlg_bkg1").
    for (const char* id : {"LAYOUT:XML_MAINWND", "layout:xml_dlg_message_box", "UIDEF:XML_INIT", "values:string",
                           "values:color", "values:skin", "ICON:ICON_LOGO", "img:DLG_BKG1"})
        EXPECT_TRUE(g_app->Resources().Find(id)) << id;
    // An unknown name fails, and so does a known name without its type prefix.
    EXPECT_FALSE(g_app->Resources().Find("IMG:nothing"));
    EXPECT_FALSE(g_app->Resources().Find("dlg_bkg1"));

    const std::pair<const char*, const char16_t*> strings[] = {
        {"title", u"Quillane"},
        {"ver", u"1.0"},
        {"btn_text_install", u"下载安装"},
        {"btn_text_stop", u"停止安装"},
        {"btn_text_retry", u"重试"},
        {"btn_text_stopping", u"停止中..."},
        {"btn_text_start_game", u"开始游戏"},
        {"btn_text_start_acc", u"立即加速"},
        {"btn_text_cancel", u"取消"},
        {"btn_text_ok", u"确定"},
        {"text_install_path_tip", u"安装路径："},
        {"text_progress_init", u"正在初始化"},
        {"text_progress_download", u"正在下载"},
        {"text_progress_install", u"正在安装，请耐心等待"},
        {"text_download_failed", u"下载失败"},
        {"talvik_shortcut_name", u"Talvik加速器"},
        {"game_shortcut_name", u"LeagueClient"},
    };
    for (auto [key, value] : strings)
        EXPECT_EQ(g_app->String(key), value) << key;
    // An "@string/" reference resolves through the same string table.
    EXPECT_EQ(g_app->ResolveText(u"@string/btn_text_ok"), u"确定");
    // Named colour references and "#RRGGBB" values both resolve, with an alpha of 255.
    const std::pair<const char*, kit::Color> colors[] = {
        {"@color/red", {255, 0, 0, 255}},     {"@color/green", {0, 255, 0, 255}},
        {"@color/blue", {0, 0, 255, 255}},    {"@color/white", {255, 255, 255, 255}},
        {"@color/gray", {128, 128, 128, 255}}, {"#FF3333", {255, 0x33, 0x33, 255}},
    };
    for (auto [ref, c] : colors)
        EXPECT_EQ(g_app->ResolveColor(ref), c) << ref;
    EXPECT_EQ(g_app->DefaultFontFace(), "Microsoft YaHei");
    EXPECT_EQ(g_app->DefaultFontSize(), 14);
    for (const char* skin : {"skin_btn_min", "skin_btn_close", "skin_btn_bkg1", "skin_btn_bkg2"})
        EXPECT_NE(g_app->GlobalSkin(skin), nullptr) << skin;
}

// A PNG file decoded to straight-alpha pixels; empty when it cannot be read.
struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<kit::Color> pixels;
    // Pixels are stored row by row, so (x, y) is at index y * width + x; callers keep x and y
    // inside the image.
    kit::Color At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// A decode failure gives width 0 and no pixels, which callers detect with pixels.empty().
Decoded DecodePng(const std::string& path)
{
    Decoded image;
    SDL_Surface* raw = IMG_Load(path.c_str());
    if (!raw)
        return image;
    // SDL_PIXELFORMAT_RGBA32 stores bytes as R, G, B, A in memory on any host, which the row
    // reading below depends on.
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_RGBA32, 0);
    SDL_FreeSurface(raw);
    if (!rgba)
        return image;
    image.width = rgba->w;
    image.height = rgba->h;
    for (int y = 0; y < rgba->h; ++y) {
        // Rows are pitch bytes apart, which may be more than 4 * width.
        const auto* row = static_cast<const std::uint8_t*>(rgba->pixels) + y * rgba->pitch;
        for (int x = 0; x < rgba->w; ++x)
            image.pixels.push_back({row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]});
    }
    SDL_FreeSurface(rgba);
    return image;
}

// Equal within a small difference per channel; the colour of a transparent pixel is not looked at.
bool Near(kit::Color a, kit::Color b, int tolerance = 2)
{
    auto close = [&](int p, int q) { return std::abs(p - q) <= tolerance; };
    // If either pixel is fully transparent, only alpha is compared: (10,20,30,0) and (200,0,0,1)
    // count as near because their alpha differs by 1.
    if (a.a == 0 || b.a == 0)
        return close(a.a, b.a);
    return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b) && close(a.a, b.a);
}

// Formats a colour as (r,g,b,a) for failure messages.
std::string Show(kit::Color c)
{
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) +
           "," + std::to_string(c.a) + ")";
}

// Saves a screenshot and decodes it again: the window's size, and its pixels on a grid.
Decoded SaveAndDecode(kit::HostWindow& w, const std::string& path)
{
    EXPECT_TRUE(w.SaveScreenshot(path)) << path;
    Decoded image = DecodePng(path);
    const kit::Size size = w.ClientSize();
    EXPECT_EQ(image.width, size.width) << path;
    EXPECT_EQ(image.height, size.height) << path;
    // On a size mismatch an empty image is returned, so callers stop before reading pixels.
    if (image.width != size.width || image.height != size.height)
        return {};
    // A 16 by 16 grid of cell centres: x = (2gx + 1) * width / 32, which for a width of 864 runs
    // from 27 to 837.
    for (int gy = 0; gy < 16; ++gy) {
        for (int gx = 0; gx < 16; ++gx) {
            const int x = (2 * gx + 1) * size.width / 32;
            const int y = (2 * gy + 1) * size.height / 32;
            // The decoded file must match what the window reports for the same pixel.
            EXPECT_TRUE(Near(image.At(x, y), w.PixelAt(x, y)))
                << path << " at " << x << "," << y << ": " << Show(image.At(x, y)) << " "
                << Show(w.PixelAt(x, y));
        }
    }
    return image;
}

// Screenshots of every page and both message-box forms, for the README, read back.
TEST(ResLayout, Screenshots)
{
    std::string dir = ScreenshotDir();
    kit::HostWindow w(res::kMainLayout);
    ASSERT_TRUE(w.Create());
    auto* tab = w.Find<kit::TabCtrl>("tab_install_page");
    // Texts are filled in so the screenshots show representative content.
    w.Find<kit::Edit>("edid_install_dir")->SetText(u"/home/player/Games/pbe");
    SaveAndDecode(w, dir + "/page0.png");
    tab->SetCurSel(1);
    w.Find<kit::Label>("text_size_downloaded")->SetText(u"1.2GB");
    w.Find<kit::Label>("text_size_total")->SetText(u"2.9GB");
    w.Find<kit::Label>("text_download_progress")->SetText(u"正在下载42%");
    auto* bar = w.Find<kit::ProgressBar>("progress_download_install");
    bar->SetValue(42);
    const Decoded page1 = SaveAndDecode(w, dir + "/page1.png");
    // This stops the test if the screenshot could not be decoded at the window's size.
    ASSERT_FALSE(page1.pixels.empty());
    // The bar is filled up to 42% of its width: a point at 20% shows the fill, one at 80% not,
    const kit::Rect r = bar->GetRect();
    const int mid = (r.top + r.bottom) / 2;
    // The bar spans x 362 to 676, 314 wide, with mid at y 487; 20% is x 424 and 80% is x 613.
    const kit::Color filled = page1.At(r.left + r.Width() / 5, mid);
    const kit::Color empty = page1.At(r.left + r.Width() * 4 / 5, mid);
    EXPECT_FALSE(Near(filled, empty, 10)) << Show(filled) << " " << Show(empty);
    // The edge lies between 38% and 46%.
    EXPECT_TRUE(Near(page1.At(r.left + r.Width() * 38 / 100, mid), filled, 10));
    EXPECT_TRUE(Near(page1.At(r.left + r.Width() * 46 / 100, mid), empty, 10));
    tab->SetCurSel(2);
    const Decoded page2 = SaveAndDecode(w, dir + "/page2.png");
    ASSERT_FALSE(page2.pixels.empty());
    // Page 2 leaves the band above y = 32 transparent.
    EXPECT_EQ(page2.At(432, 10).a, 0);
    EXPECT_EQ(page2.At(100, 300).a, 255);

    Decoded boxes[2];
    // Mode 0 is the two-button form; mode 1 hides the cancel button, gives OK the cancel button's
    // skin and centres it, as MessageBoxGeometryBothForms computed.
    for (int mode : {0, 1}) {
        kit::HostDialog box(res::kMessageBoxLayout);
        ASSERT_TRUE(box.Create());
        auto* ok = box.Find<kit::ImageButton>("btn_ok");
        auto* cancel = box.Find<kit::ImageButton>("btn_cancel");
        if (mode == 0) {
            box.Find<kit::Label>("text_msg")->SetText(u"确定停止安装吗？");
        } else {
            box.Find<kit::Label>("text_msg")->SetText(u"安装路径不存在\n请重新设置安装路径");
            cancel->SetVisible(false);
            ok->SetSkin("skin_btn_bkg1");
            ok->SetPos("|-62,120,@124,@36");
        }
        boxes[mode] = SaveAndDecode(box, dir + (mode == 0 ? "/message_box_two.png" : "/message_box_one.png"));
        ASSERT_FALSE(boxes[mode].pixels.empty());
    }
    // The one button wears the skin of the two-button form's cancel button: the same pixel 5
    // points in from its left edge (clear of the text). Where that cancel button was, the
    // one-button form shows the box's own background.
    EXPECT_TRUE(Near(boxes[1].At(118 + 5, 138), boxes[0].At(192 + 5, 138)))
        << Show(boxes[1].At(123, 138)) << " " << Show(boxes[0].At(197, 138));
    // x 311 is inside the cancel button in the two-button form, but shows the dialog's background
    // in the one-button form.
    EXPECT_FALSE(Near(boxes[1].At(316 - 5, 138), boxes[0].At(316 - 5, 138), 10));
    EXPECT_FALSE(Near(boxes[0].At(44 + 5, 138), boxes[0].At(192 + 5, 138), 10))
        << "the two buttons of the two-button form wear different skins";
}

}  // namespace
