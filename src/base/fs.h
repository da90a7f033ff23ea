// Small file-system helpers shared by the stores, the lock and launch at login.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/error.h"

namespace orvane::base {

// "<op> <path>: <system error text>", the shape of every file-system error message.
std::string OSError(const char* op, const std::filesystem::path& path, int err);

// Creates dir and its missing parents with exactly the given permission bits (the
// umask does not apply); folders that already exist are left as they are.
Expected<void> MakeFolders(const std::filesystem::path& dir, mode_t mode);

}  // namespace orvane::base
