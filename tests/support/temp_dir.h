// Test helpers: a private temporary folder removed at the end of the test, and an
// environment variable set for the duration of a scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::testing {

class TempDir {
public:
    TempDir();
    // The given folder, emptied: for a fuzz target, whose inputs must not depend on
    // a random folder name from one run to the next.
    explicit TempDir(std::filesystem::path fixed);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

class ScopedEnv {
public:
    // value == nullopt unsets the variable for the scope.
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
// Permission bits (the low 9) of a file or folder.
unsigned Mode(const std::filesystem::path& path);

}  // namespace orvane::testing
