#pragma once

#include <string>
#include <vector>

// What one installation created on disk, so that discarding it never touches anything that was
// there before. Paths are narrow (the locale's code set).
struct CreatedPaths {
    std::vector<std::string> files;    // files that did not exist before
    std::vector<std::string> folders;  // folders created, outermost first

    void Append(const CreatedPaths& other)
    {
        files.insert(files.end(), other.files.begin(), other.files.end());
        folders.insert(folders.end(), other.folders.begin(), other.folders.end());
    }
};
