// The installer's entry point: one window over the embedded resources, then the message loop.
// The command line is not read.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/end_signals.h"
#include "app/main_dlg.h"
#include "kit/app.h"
#include "res/res.h"

namespace {

// Later relative paths resolve against the executable's folder, whatever folder started it.
void EnterExecutableFolder()
{
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return;
    std::string folder(path, static_cast<std::size_t>(n));
    folder.resize(folder.rfind('/') + 1);
    if (chdir(folder.c_str()) != 0) {
        // Start-up goes on in the folder it was given.
    }
}

}  // namespace

int main()
{
    EnterExecutableFolder();
    kit::App app;
    std::string error;
    if (!app.Init(&error) || !res::Load(app, &error)) {
        std::fprintf(stderr, "quillane: %s\n", error.c_str());
        return 2;
    }
    // A termination signal ends the installer the way closing the window does, without a
    // question; the window's destruction stops the job and discards what it made.
    CMainDlg* current = nullptr;
    EndSignals endSignals([&app, &current](int) {
        app.PostTask([&current] {
            if (current)
                current->EndFromOutside();
        });
    });
    int code = 0;
    {
        CMainDlg window;
        current = &window;
        if (!window.Create(nullptr, &error)) {
            std::fprintf(stderr, "quillane: %s\n", error.c_str());
            return 2;
        }
        window.CenterWindow();
        window.Show();
        code = app.Run();
        current = nullptr;
    }  // the window stops and waits for its job, then the engine singletons go
    return code;
}
