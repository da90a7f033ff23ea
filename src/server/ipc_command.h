// How the control socket reads one client's command from the bytes it sends, kept
// apart from the socket handling so that any byte sequence can be fed to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::server {

enum class IPCCommand { kNone, kDown, kUp, kCancel };

// One client's bytes as they arrive. The command ends at the first newline, when the
// client closes, or once 64 bytes have come, whichever is first. Not thread-safe.
class IPCCommandReader {
public:
    static constexpr size_t kMaxBytes = 64;

    // How many bytes the next read may take; never more than kMaxBytes in all.
    size_t Room() const { return kMaxBytes - received_.size(); }
    // Takes what one read returned (at most Room() bytes; any more are ignored);
    // true once the command is complete.
    bool Add(std::string_view bytes);
    // The command of the bytes so far: the text before the first newline, trimmed
    // of white space, when it is exactly "down", "up" or "cancel"; else kNone.
    IPCCommand Command() const;

private:
    std::string received_;
};

}  // namespace orvane::server
