#pragma once

#include <string>

namespace test_support {

// Locales made by localedef for the tests, in a folder of their own, so that no test depends on
// the locales a machine happens to have generated. Point LOCPATH at Dir() and LC_ALL at one of
// the names below in a child process. Made once per test program; Error() says why not.
class TestLocales {
public:
    static constexpr const char* kUtf8 = "zh_CN.UTF-8";
    static constexpr const char* kGbk = "zh_CN.GBK";
    static constexpr const char* kLatin1 = "en_US.ISO-8859-1";  // a single-byte code set

    static const TestLocales& Get();

    const std::string& Dir() const { return m_dir; }
    const std::string& Error() const { return m_error; }

private:
    TestLocales();
    std::string m_dir;
    std::string m_error;
};

}  // namespace test_support
