/*
 * Checks two test helpers: EnvOverride puts every variable back on scope exit, whether it was set,
 * unset or cleared, and TempDir deletes its directory with the files inside.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::EnvOverride;

const char* Env(const char* name)
{
    return std::getenv(name);
}

TEST(TestSupport, EnvOverrideRestoresThePreviousState)
{
    ::setenv("QUILLANE_TEST_SET", "before", 1);
    ::unsetenv("QUILLANE_TEST_UNSET");
    ::setenv("QUILLANE_TEST_CLEARED", "kept", 1);
    {
        EnvOverride changed("QUILLANE_TEST_SET", "during");
        EnvOverride removed("QUILLANE_TEST_UNSET", std::string("added"));
        // nullopt removes the variable for the scope; afterwards its old value returns.
        EnvOverride cleared("QUILLANE_TEST_CLEARED", std::nullopt);
        EXPECT_STREQ(Env("QUILLANE_TEST_SET"), "during");
        EXPECT_STREQ(Env("QUILLANE_TEST_UNSET"), "added");
        EXPECT_EQ(Env("QUILLANE_TEST_CLEARED"), nullptr);
    }
    EXPECT_STREQ(Env("QUILLANE_TEST_SET"), "before");
    EXPECT_EQ(Env("QUILLANE_TEST_UNSET"), nullptr);
    EXPECT_STREQ(Env("QUILLANE_TEST_CLEARED"), "kept");
}

TEST(TestSupport, TempDirIsRemovedWithItsContents)
{
    // The path is copied out so it can still be checked after dir is destroyed.
    std::string path;
    {
        test_support::TempDir dir;
        path = dir.Path();
        ASSERT_TRUE(test_support::WriteFile(dir.File("a"), "x"));
        EXPECT_EQ(test_support::ReadFile(dir.File("a")), "x");
    }
    EXPECT_FALSE(test_support::FileExists(path));
}

}  // namespace
