#pragma once

#include <string>

#include <gtest/gtest.h>

#include "kit/app.h"
#include "res/res.h"

namespace test_support {

// For a whole window test program: the kit started with the installer's resources, as *app
// while the program runs.
class UiEnvironment : public ::testing::Environment {
public:
    explicit UiEnvironment(kit::App** app) : m_app(app) {}
    void SetUp() override { Start(m_app); }
    void TearDown() override
    {
        delete *m_app;
        *m_app = nullptr;
    }

    static void Start(kit::App** app)
    {
        *app = new kit::App;
        std::string error;
        ASSERT_TRUE((*app)->Init(&error)) << error;
        ASSERT_TRUE(res::Load(**app, &error)) << error;
    }

private:
    kit::App** m_app;
};

}  // namespace test_support
