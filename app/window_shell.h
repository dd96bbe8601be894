#pragma once

#include <string>

// The installer window's shell work: folder picker, desktop launchers, starting the game's
// launcher or the accelerator. All run on the user-interface thread.

// The chosen folder, or empty when the user cancels or no picker is available; ownerWindow is
// the X window id of the owner (null: none). Waits for the user (see folder_picker.h).
std::u16string PickInstallFolder(void* ownerWindow);

// Writes "<desktop>/<name>.desktop", replacing an older launcher of that name.
// The working folder is the target up to its last separator (the whole target if it has none).
bool CreateDesktopShortcut(const std::u16string& targetPath, const std::u16string& name,
                           const std::u16string& description, const std::u16string& arguments,
                           const std::u16string& iconLocation);

// Starts "RiotClientServices.exe" detached in installFolder + "/Riot Client" when that folder
// exists; otherwise does nothing.
void StartGameLauncher(const std::u16string& installFolder);

// Starts "talvik.exe" detached in installFolder + "/talvik" when that file exists.
void StartAccelerator(const std::u16string& installFolder);

// The folder that receives desktop launchers: QUILLANE_DESKTOP_DIR, else the XDG desktop
// folder, else $HOME/Desktop. Empty when none can be found.
std::string DesktopFolder();

// Starts program (a name resolved in folder, or a path) detached in its own session with
// folder as working folder; a ".exe" goes through "wine" when wine is on PATH, otherwise
// nothing is started. Does not wait. True when a process was created.
bool StartDetached(const std::string& folder, const std::string& program);
