// Shell command lines and WAV files for tests and benchmarks that drive outside
// tools (pactl, paplay, espeak-ng, sox). Plain functions, callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::testing {

struct CommandResult {
    int status = -1;
    std::string out;
};
// Runs a shell command line and collects its standard output.
CommandResult runCommand(const std::string& command);
std::string shellQuote(const std::string& text);

// Samples of a 16-bit PCM WAV file (the first channel) and its rate.
std::vector<float> readWAV(const std::filesystem::path& path, int& rate);

}  // namespace orvane::testing
