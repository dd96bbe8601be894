#pragma once

#include <string>
#include <vector>

#include "download/created_paths.h"

// Deletes the created files, then removes the created folders deepest first, each only when
// it is empty. Files and folders not in the record are kept.
void DiscardCreated(const CreatedPaths& created);
