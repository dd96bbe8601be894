#pragma once

#include <string>
#include <vector>

#include "download/created_paths.h"

// The folders from path up to its first existing ancestor that do not exist yet, outermost
// first. Empty when path exists.
std::vector<std::string> MissingFolders(const std::string& path);

// Deletes the created files, then removes the created folders deepest first, each only when
// it is empty. Files and folders not in the record are kept.
void DiscardCreated(const CreatedPaths& created);
