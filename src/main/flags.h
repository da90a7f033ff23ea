// The program's command line: six flags, each written with one or two leading
// dashes; a boolean flag takes no value or "=true"/"=false" (also 1, 0, t, f and
// their capitalised forms); a string flag takes "=value" or the next argument.
// Parsing stops at the first argument that is not a flag, and after "--".
#pragma once

#include <optional>
#include <span>
#include <string>

namespace orvane::main {

struct Flags {
    bool Background = false;
    bool HeadlessUI = false;
    bool SelfTest = false;
    bool Version = false;
    std::string IPC{};
    std::string PrintBindings{};  // a compositor's name
};

// What parsing decided: the flags to run with, or an exit status with the text to
// print on standard error first (the parser's error and the usage listing).
struct ParsedFlags {
    std::optional<Flags> flags;
    int exitStatus = 0;  // 2 after an error, 0 after -h or -help
    std::string message;
};

// Parses the arguments after the program name; program names the usage listing.
// Pure: prints nothing.
ParsedFlags ParseFlags(std::span<const std::string> args, const std::string& program);

}  // namespace orvane::main
