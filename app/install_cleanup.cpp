#include "app/install_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

void DiscardCreated(const CreatedPaths& created)
{
    for (const std::string& file : created.files) {
        struct stat st {};
        if (lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            unlink(file.c_str());
    }
    std::vector<std::string> folders = created.folders;
    // Deeper folders have longer paths; a folder is emptied of its children before itself.
    std::sort(folders.begin(), folders.end(),
              [](const std::string& a, const std::string& b) {
                  return a.size() != b.size() ? a.size() > b.size() : a < b;
              });
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders)
        rmdir(folder.c_str());  // fails, and keeps the folder, when anything else is inside
}
