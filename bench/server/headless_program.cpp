/*
 * Runs the real program as a child process for as long as a benchmark needs it. The constructor
 * makes a fresh folder, points the child's environment at it and waits for the line that carries
 * the URL. A failure on the way leaves the URL empty, which callers test before going on.
 */
#include "headless_program.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace orvane::bench {

HeadlessProgram::HeadlessProgram(std::string bench) : bench_(std::move(bench)) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so dir_ then holds the real path.
    dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-bench-XXXXXX";
    if (!::mkdtemp(dir_.data())) {
        std::perror((bench_ + ": mkdtemp").c_str());
        // An empty dir_ tells the destructor that there is no folder to remove.
        dir_.clear();
        return;
    }
    env_ = {
        {"ORVANE_DATA_DIR", dir_ + "/data"},
        {"XDG_RUNTIME_DIR", dir_},
        {"ORVANE_NO_AUTO_DOWNLOAD", "1"},
        {"ORVANE_DISABLE_SHARED_MODELS", "1"},
        // Nothing listens here: the version check fails open without leaving the machine.
        {"ORVANE_VERSION_POLICY_URL", "http://127.0.0.1:9/policy.json"},
    };
    process_ =
        std::make_unique<program::testing::Process>(ORVANE_PROGRAM, std::vector<std::string>{"--headless-ui"}, env_);
    const std::string prefix = "ORVANE_UI_URL=";
    if (auto line = process_->WaitForLine(prefix, std::chrono::seconds(30))) {
        url_ = line->substr(prefix.size());
    } else {
        std::fprintf(stderr, "%s: the program did not start: %s\n", bench_.c_str(), process_->Stderr().c_str());
    }
}

HeadlessProgram::~HeadlessProgram() {
    // The program goes before its folder.
    process_.reset();
    if (dir_.empty()) return;
    // With an error code, a failed removal is ignored and not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool HeadlessProgram::Stop() {
    if (!process_) return false;
    process_->Signal(SIGTERM);
    auto exit = process_->Wait(std::chrono::seconds(30));
    if (!exit || exit->status != 0) {
        std::fprintf(stderr, "%s: the program did not end cleanly\n", bench_.c_str());
        return false;
    }
    return true;
}

}  // namespace orvane::bench
