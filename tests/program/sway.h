// A headless sway of the test's own, with a configuration the test writes. sway
// refuses to run as root, so it runs as the other local user (support/other_user.h),
// in folders made that user's; root clients reach it by its socket's full path.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "program/process.h"

namespace orvane::program::testing {

struct CommandOutcome {
    int status = -1;
    std::string out;
};

class Sway {
public:
    // Starts sway with config in dir (its home, config and socket folder `runtime`
    // inside, all handed to the other user, who must be able to reach them) and waits
    // for its socket. nullptr with
    // error filled when it does not come up.
    static std::unique_ptr<Sway> Start(const std::filesystem::path& dir, const std::filesystem::path& runtime,
                                       const std::string& config, std::string& error);

    const std::string& Socket() const { return socket_; }
    // Runs swaymsg with args (one shell word each) on this sway's command socket;
    // its exit status and output.
    CommandOutcome Message(const std::vector<std::string>& args);
    // A screenshot of every output by grim, written to path; false when grim failed.
    bool Screenshot(const std::filesystem::path& path);
    std::string Log() { return process_->Stderr(); }

private:
    Sway(std::unique_ptr<Process> process, std::filesystem::path runtime, std::string socket)
        : process_(std::move(process)), runtime_(std::move(runtime)), socket_(std::move(socket)) {}

    std::unique_ptr<Process> process_;
    std::filesystem::path runtime_;
    std::string socket_;
};

// Whether this machine can run the compositor tests: sway and setpriv are installed
// and the tests run as root (to hand folders to the other user).
bool CanRunSway();

}  // namespace orvane::program::testing
