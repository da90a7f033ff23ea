// Atomic JSON file writes shared by the settings, history and secret stores.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orvane::base {

// Encodes a JSON value with two-space indentation, no prefix and no trailing newline.
template <class Json>
std::string EncodeIndented(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Writes bytes so that readers see either the old file or the new one, also after a
// power cut: the folder is created (0700) where missing, the bytes go to a new file
// path + ".tmp" (0600; whatever had that name is removed first, and a symbolic link
// is never followed), which is synced, renamed over path, and the folder synced.
// Returns the error of the first failing step; a ".tmp" left by a failed rename is
// replaced by the next write.
Expected<void> writeFileAtomic(const std::filesystem::path& path, const std::string& bytes);

template <class Json>
Expected<void> writeJSONAtomic(const std::filesystem::path& path, const Json& value) {
    return writeFileAtomic(path, EncodeIndented(value));
}

// Reads a whole file. A missing file is reported with found == false and no error.
struct FileRead {
    bool found = false;
    std::string bytes;
};
Expected<FileRead> readFileIfExists(const std::filesystem::path& path);

}  // namespace orvane::base
