#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kit/app.h"

namespace {

// With a font configuration that knows no fonts, start-up fails and says what is missing.
// Alone in its program: fontconfig reads its configuration once per process.
TEST(KitFont, MissingChineseFontIsAClearStartError)
{
    auto dir = std::filesystem::temp_directory_path() / ("kit_font_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto conf = dir / "fonts.conf";
    std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" << (dir / "cache").string()
                        << "</cachedir></fontconfig>\n";
    ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    {
        kit::App app;
        std::string error;
        EXPECT_FALSE(app.Init(&error));
        EXPECT_NE(error.find(":lang=zh-cn"), std::string::npos) << error;
        EXPECT_NE(error.find("fonts-wqy-microhei"), std::string::npos) << error;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
