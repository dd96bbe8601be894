#pragma once

#include <cstdint>
#include <string>

// Texts of the progress page, free of widgets so they can be checked on their own.

// Byte count as the size texts show it: "%.1fKB" from 1024, "%0.1fMB" from 1024^2, "%0.1fGB"
// from 1024^3, otherwise (below 1024, or 1024^4 and more) the count itself and "B".
std::u16string SizeText(std::uint64_t bytes);

// Completed fraction (0.0 to 1.0) as a whole percent, truncated towards zero.
int ProgressPercent(double fraction);

// prefix followed directly by "<percent>%".
std::u16string PercentText(const std::u16string& prefix, int percent);

// The folder the window proposes first: "ProgramFiles(x86)" when set, else $HOME + "/Games",
// each followed by "/pbe"; empty when neither variable is set.
std::u16string DefaultInstallFolder();

// base + "/" + "pbe", whatever base ends with.
std::u16string WithFolderLeaf(const std::u16string& base);
