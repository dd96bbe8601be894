#pragma once

#include <atomic>
#include <string>

// The folder picker, in this order: the desktop's own chooser through the XDG desktop portal
// (org.freedesktop.portal.FileChooser on the session bus), then "zenity", then "kdialog", each
// attached to the owner window. Runs on any thread except the window's: it waits for the user.
struct FolderChoice {
    std::u16string folder;      // empty when the user cancelled or no chooser answered
    bool chooserFound = false;  // false: none of the three is available here
};

// ownerXid: the X window the chooser belongs to (0: none). cancel, when set, ends the chooser
// (the portal request is closed, a chooser program is ended) and the call returns at once.
FolderChoice ChooseFolder(unsigned long ownerXid, const std::atomic<bool>* cancel);

// The portal alone: nullopt-like false in *answered when no portal answers (no session bus,
// no portal, or its error), otherwise the chosen folder ("" when cancelled).
std::string PortalChooseFolder(const std::string& parentWindow, const std::string& title,
                               const std::atomic<bool>* cancel, bool* answered);
