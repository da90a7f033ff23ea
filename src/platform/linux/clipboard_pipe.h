// The pipes that carry clipboard content between the program and another client,
// the same on every clipboard of the Wayland back end and the portals: a slow or
// stuck peer costs a bounded wait, never the program's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

namespace orvane::platform::desktop {

// How long one answer to a requestor may take to go out, how long the previous
// owner's content may take to come in, and how much of it is kept.
inline constexpr std::chrono::seconds kClipboardSendLimit{2};
inline constexpr std::chrono::seconds kClipboardReadLimit{3};
inline constexpr size_t kClipboardReadCap = size_t(64) << 20;

// Writes all of data to fd, waiting for a slow reader up to kClipboardSendLimit.
void SendAllToPipe(int fd, const std::string& data);

// Reads fd to its end; false when the writer took past the deadline, sent more than
// kClipboardReadCap, failed, or the stop came.
bool ReadAllFromPipe(int fd, std::vector<unsigned char>& out, std::chrono::steady_clock::time_point deadline,
                     std::stop_token& stop);

}  // namespace orvane::platform::desktop
