/*
 * Compiles a fixed set of locales with localedef into a private temporary folder, once per test
 * program. Get returns the one instance; its constructor stops at the first locale that fails and
 * leaves the reason in m_error, with Dir() still naming the folder. If the folder itself cannot be
 * made, m_dir stays empty.
 */
#include "tests/support/locales.h"

#include "tests/support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace test_support {

namespace {

// localedef -i SOURCE -f CHARMAP DIR/NAME; localedef writes warnings for some sources and still
// succeeds (exit 1), so success is judged by the made locale's files.
bool MakeLocale(const std::string& dir, const char* name, const char* source, const char* charmap)
{
    const std::string out = dir + "/" + name;
    ChildOptions options;
    // --no-archive writes each locale as its own folder under dir, which is how a LOCPATH search
    // finds it.
    options.args = {"localedef", "--no-archive", "-i", source, "-f", charmap, out};
    const int status = RunChild(options);
    return status >= 0 && status <= 1 && std::filesystem::exists(out + "/LC_CTYPE");
}

}  // namespace

const TestLocales& TestLocales::Get()
{
    // A function-local static is built on the first call only; concurrent first calls wait for
    // that one construction.
    static const TestLocales locales;
    return locales;
}

TestLocales::TestLocales()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillane-locales.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        m_error = "cannot make a folder for the locales";
        return;
    }
    m_dir = pattern;
    // Removed when the test program ends.
    static const struct Cleanup {
        std::string dir;
        ~Cleanup()
        {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{m_dir};
    const struct {
        const char* name;
        const char* source;
        const char* charmap;
    } wanted[] = {{kUtf8, "zh_CN", "UTF-8"}, {kGbk, "zh_CN", "GBK"}, {kLatin1, "en_US", "ISO-8859-1"}};
    for (const auto& w : wanted) {
        if (!MakeLocale(m_dir, w.name, w.source, w.charmap)) {
            m_error = std::string("localedef could not make ") + w.name +
                      " (Debian package \"locales\" provides localedef and its sources)";
            return;
        }
    }
}

}  // namespace test_support
