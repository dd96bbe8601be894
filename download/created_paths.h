#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

// What one installation created on disk, so that discarding it never touches anything that was
// there before. Paths are narrow (the locale's code set).
struct CreatedPaths {
    std::vector<std::string> files;    // files that did not exist before
    std::vector<std::string> folders;  // folders created, outermost first

    bool Empty() const { return files.empty() && folders.empty(); }
    void Append(const CreatedPaths& other)
    {
        files.insert(files.end(), other.files.begin(), other.files.end());
        folders.insert(folders.end(), other.folders.begin(), other.folders.end());
    }
};

// The folders from path up to its first existing ancestor that do not exist yet, outermost
// first. Empty when path exists.
inline std::vector<std::string> MissingFolders(const std::string& path)
{
    std::vector<std::string> missing;
    std::string current = path;
    while (current.size() > 1 && current.back() == '/')
        current.pop_back();
    struct stat st {};
    while (!current.empty() && lstat(current.c_str(), &st) != 0) {
        missing.push_back(current);
        const std::size_t slash = current.find_last_of('/');
        if (slash == std::string::npos)
            break;
        current.resize(slash);
        while (current.size() > 1 && current.back() == '/')
            current.pop_back();
    }
    std::reverse(missing.begin(), missing.end());
    return missing;
}
