// A bus that takes connections and never answers them, as a hung daemon does: they
// wait in its backlog. For the tests of what a hung accessibility or session bus
// costs. Not thread-safe; the test's thread makes and ends it.
#pragma once

#include <filesystem>
#include <string>

namespace orvane::testing {

class HungBus {
public:
    // Listens on a socket at path, which goes again with it.
    explicit HungBus(const std::filesystem::path& path);
    ~HungBus();
    HungBus(const HungBus&) = delete;
    HungBus& operator=(const HungBus&) = delete;

    bool Ok() const { return ok_; }
    // Its D-Bus address.
    std::string Address() const { return "unix:path=" + path_.string(); }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace orvane::testing
