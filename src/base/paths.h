// Folder paths: the home folder, lexical cleaning and the expansion of folder
// lists that the settings and the model manager share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::base {

// $HOME when set and non-empty, else the password database entry of this user.
Expected<std::string> HomeDir();

// Lexical cleaning: collapses repeated separators, resolves "." and ".." and drops
// a trailing separator. An empty path becomes ".".
std::string CleanPath(std::string_view path);

// Joins path elements with "/" and cleans the result; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

// Folder expansion: trims each entry, expands "~", "~/" and "~\" to the home folder
// (when home is not empty), cleans it, and drops empty entries, "." and duplicates,
// keeping the first occurrence in input order.
std::vector<std::string> ExpandFolders(const std::vector<std::string>& entries, const std::string& home);

}  // namespace orvane::base
