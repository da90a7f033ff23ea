// Launch at login: the XDG autostart entry that starts the program in the
// background when the user logs in. Only the file is written or removed; the change
// takes effect at the next login.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::platform {

inline constexpr std::string_view kAutostartFileName = "org.brenwick.orvane.desktop";
inline constexpr std::string_view kNoExecutablePath = "cannot find executable path";

// $XDG_CONFIG_HOME/autostart/org.brenwick.orvane.desktop when XDG_CONFIG_HOME is an
// absolute path, else the same under ~/.config; the home folder's error when that
// is needed and unknown. Read from the environment at each call.
base::Expected<std::filesystem::path> AutostartEntryPath();

// One argument of a desktop entry's Exec line, written so that launchers read back
// exactly the given bytes: quoted when it holds a reserved character, "%" doubled
// against field-code expansion, and the value's own backslash escapes applied last.
std::string QuoteExecArgument(std::string_view argument);

// The whole entry that starts executable with --background.
std::string DesktopEntry(std::string_view executable);

// The running program's path from /proc/self/exe; empty when unknown.
std::string CurrentExecutable();

// Reads and writes the entry for one executable. Immutable after construction; the
// file operations themselves are safe to run from several threads or processes at
// once (the entry is replaced atomically).
class Autostart {
public:
    // executable: the program to start at login, empty when unknown. A relative
    // path is resolved now against the current working directory.
    explicit Autostart(std::string executable);
    static Autostart ForCurrentProcess() { return Autostart(CurrentExecutable()); }

    // True when the entry's path can be built and something exists there.
    bool IsEnabled() const;

    // Enabling writes the entry (folder 0755, file 0644) after resolving symbolic
    // links in the executable's path (keeping the path as given when that fails);
    // "cannot find executable path" when no executable is known. Disabling removes
    // the entry; a missing entry is success. Other failures are file-system errors.
    base::Expected<void> SetEnabled(bool enabled) const;

    const std::string& Executable() const { return executable_; }

private:
    std::string executable_;
};

}  // namespace orvane::platform
