// The kit at scale 2 (QUILLANE_SCALE=2): a surface of twice the size drawn from the
// double-resolution art and fonts, with layout and mouse in layout units.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/kit.h"
#include "kit/testing.h"
#include "res/res.h"

namespace {

struct Rendering {
    int scale = 0;
    kit::Size client;
    kit::Size surface;
    std::vector<kit::Color> pixels;  // surface.width * surface.height
    std::vector<kit::Rect> rects;    // of kWidgets
    int minClicks = 0;               // clicks on btn_min seen by the window
    kit::Color At(int x, int y) const { return pixels[static_cast<size_t>(y) * surface.width + x]; }
};

const char* const kWidgets[] = {"btn_install", "btn_close", "btn_min", "edid_install_dir"};

// Starts the kit with QUILLANE_SCALE set, shows the main window's first page with a path typed
// into the box, clicks btn_min at its layout centre and reads every pixel.
Rendering Render(const char* scale)
{
    setenv("QUILLANE_SCALE", scale, 1);
    Rendering out;
    kit::App app;
    std::string error;
    if (!app.Init(&error) || !res::Load(app, &error)) {
        ADD_FAILURE() << error;
        return out;
    }
    out.scale = app.Scale();
    kit::HostWindow w(res::kMainLayout);
    if (!w.Create(nullptr, &error)) {
        ADD_FAILURE() << error;
        return out;
    }
    w.Connect("btn_min", [&out] { ++out.minClicks; });
    w.Show();
    auto* edit = w.Find<kit::Edit>("edid_install_dir");
    if (edit)
        edit->SetText(u"/home/quill/Games/Quillane Beta");
    w.EnsureLayout();
    for (const char* name : kWidgets) {
        kit::Widget* widget = w.FindByName(name);
        out.rects.push_back(widget ? widget->GetRect() : kit::Rect{});
    }
    if (kit::Widget* min = w.FindByName("btn_min"))
        kit::testing::Click(w, *min);
    kit::testing::MoveMouse(w, 0, 0);  // no hover left on the button
    kit::testing::Pump();
    out.client = w.ClientSize();
    out.surface = w.SurfaceSize();
    w.Invalidate();
    for (int y = 0; y < out.surface.height; ++y)
        for (int x = 0; x < out.surface.width; ++x)
            out.pixels.push_back(w.DevicePixelAt(x, y));
    w.Destroy();
    return out;
}

int Luma(kit::Color c) { return (c.r * 299 + c.g * 587 + c.b * 114) / 1000 * c.a / 255; }

// Over the region (layout units), the double rendering averaged down to 2x2 blocks against the
// single one: the mean difference per pixel and of the mean brightness (the ink), and the share
// of blocks whose four pixels differ clearly, which is nil for a picture merely enlarged.
struct Compare {
    double meanDiff = 0;
    double inkDiff = 0;
    double sharpShare = 0;
};

Compare CompareRegion(const Rendering& one, const Rendering& two, kit::Rect r)
{
    Compare c;
    double ink1 = 0;
    double ink2 = 0;
    long sharp = 0;
    long n = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
            int l[4] = {Luma(two.At(2 * x, 2 * y)), Luma(two.At(2 * x + 1, 2 * y)), Luma(two.At(2 * x, 2 * y + 1)),
                        Luma(two.At(2 * x + 1, 2 * y + 1))};
            double down = (l[0] + l[1] + l[2] + l[3]) / 4.0;
            c.meanDiff += std::abs(down - Luma(one.At(x, y)));
            ink1 += Luma(one.At(x, y));
            ink2 += down;
            if (*std::max_element(l, l + 4) - *std::min_element(l, l + 4) >= 32)
                ++sharp;
            ++n;
        }
    if (n > 0) {
        c.meanDiff /= n;
        c.inkDiff = std::abs(ink1 - ink2) / n;
        c.sharpShare = static_cast<double>(sharp) / n;
    }
    return c;
}

class KitScale : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_one = std::make_unique<Rendering>(Render("1"));
        s_two = std::make_unique<Rendering>(Render("2"));
    }
    static void TearDownTestSuite()
    {
        s_one.reset();
        s_two.reset();
        unsetenv("QUILLANE_SCALE");
    }
    static std::unique_ptr<Rendering> s_one;
    static std::unique_ptr<Rendering> s_two;
};
std::unique_ptr<Rendering> KitScale::s_one;
std::unique_ptr<Rendering> KitScale::s_two;

TEST_F(KitScale, SurfaceDoublesWhileLayoutAndClicksStayInLayoutUnits)
{
    ASSERT_EQ(s_one->scale, 1);
    ASSERT_EQ(s_two->scale, 2);
    EXPECT_EQ(s_one->client, (kit::Size{864, 540}));
    EXPECT_EQ(s_two->client, (kit::Size{864, 540}));
    EXPECT_EQ(s_one->surface, (kit::Size{864, 540}));
    EXPECT_EQ(s_two->surface, (kit::Size{1728, 1080}));
    EXPECT_EQ(s_two->rects, s_one->rects);
    // The click went to the layout centre of btn_min as device pixels and came back to it.
    EXPECT_EQ(s_one->minClicks, 1);
    EXPECT_EQ(s_two->minClicks, 1);
}

TEST_F(KitScale, DoubleRenderingIsTheSamePictureWithFinerEdgesAndText)
{
    ASSERT_EQ(s_two->surface, (kit::Size{1728, 1080}));
    ASSERT_EQ(s_one->rects.size(), std::size(kWidgets));
    struct Region {
        const char* what;
        kit::Rect rect;
        bool text;  // glyphs of another size sit a little differently: only the ink compares
    };
    const Region regions[] = {
        {"button with its text", s_one->rects[0], true},
        {"close glyph", s_one->rects[1], false},
        {"minimise glyph", s_one->rects[2], false},
        {"text box with a path", s_one->rects[3], true},
        {"card corner and shadow", {12, 44, 44, 76}, false},
    };
    for (const Region& r : regions) {
        ASSERT_GT(r.rect.Width(), 0) << r.what;
        Compare c = CompareRegion(*s_one, *s_two, r.rect);
        std::printf("%-24s difference %.2f, ink difference %.2f, sharp blocks %.1f%%\n", r.what, c.meanDiff,
                    c.inkDiff, 100 * c.sharpShare);
        EXPECT_LT(c.inkDiff, 5.0) << r.what;
        if (!r.text)
            EXPECT_LT(c.meanDiff, 2.0) << r.what;
        EXPECT_GT(c.sharpShare, 0.0) << r.what;  // an enlarged single rendering has none
    }
}

TEST_F(KitScale, DesktopSettingsChooseTheScale)
{
    // "" leaves a variable unset. The offscreen driver has no X resource database to read.
    struct Case {
        const char* quillane;
        const char* gdk;
        const char* qt;
        int scale;
    };
    const Case cases[] = {
        {"", "", "", 1},     {"", "2", "", 2},     {"", "", "2", 2},   {"", "", "1.5", 1}, {"", "1", "", 1},
        {"2", "", "", 2},    {"2.0", "", "", 2},   {"3", "", "", 2},   {"1", "2", "2", 1},  // the kit's own wins
        {"x", "2", "", 2},  // not a number: as if unset
    };
    auto put = [](const char* name, const char* value) {
        if (*value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    for (const Case& c : cases) {
        put("QUILLANE_SCALE", c.quillane);
        put("GDK_SCALE", c.gdk);
        put("QT_SCALE_FACTOR", c.qt);
        kit::App app;
        std::string error;
        ASSERT_TRUE(app.Init(&error)) << error;
        EXPECT_EQ(app.Scale(), c.scale) << c.quillane << "|" << c.gdk << "|" << c.qt;
    }
    put("QUILLANE_SCALE", "");
    put("GDK_SCALE", "");
    put("QT_SCALE_FACTOR", "");
}

}  // namespace
