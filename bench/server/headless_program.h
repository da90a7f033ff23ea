// The real program for the server benchmarks: started headless in a private
// temporary data folder that goes with it, its version check failing open without
// leaving the machine. Not thread-safe; the benchmark's main thread uses it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "program/process.h"

namespace orvane::bench {

class HeadlessProgram {
public:
    // Starts it; `bench` names the benchmark in what it prints to standard error when
    // the folder cannot be made or the program does not start.
    explicit HeadlessProgram(std::string bench);
    // Removes the data folder.
    ~HeadlessProgram();
    HeadlessProgram(const HeadlessProgram&) = delete;
    HeadlessProgram& operator=(const HeadlessProgram&) = delete;

    // The dashboard URL that the program printed at start; nothing when it did not start.
    const std::optional<std::string>& URL() const { return url_; }
    // The environment the program runs in, for clients that must find it.
    const program::testing::EnvChanges& Env() const { return env_; }
    // Ends it with SIGTERM; false, said on standard error, when it does not end cleanly.
    bool Stop();

private:
    std::string bench_;
    std::string dir_;
    program::testing::EnvChanges env_;
    std::unique_ptr<program::testing::Process> process_;
    std::optional<std::string> url_;
};

}  // namespace orvane::bench
