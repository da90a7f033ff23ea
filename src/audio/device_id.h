// Device identifiers and the choice of listed sources, free of PulseAudio calls.
// An identifier is the PulseAudio source name zero-padded to 256 bytes, written as
// 512 lower-case hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::audio {

inline constexpr size_t kDeviceIdBytes = 256;
using DeviceId = std::array<uint8_t, kDeviceIdBytes>;

// The identifier bytes of a source name (cut to 256 bytes, zero-padded).
DeviceId deviceIdOf(std::string_view source_name);
// 512 lower-case hex digits, high nibble first.
std::string encodeDeviceId(const DeviceId& id);
// Decodes two hex digits per byte; empty unless the text has an even, non-zero
// length of at most 512 digits, every pair parses and exactly 256 bytes result.
std::optional<DeviceId> decodeDeviceId(std::string_view hex);

// A source as the server describes it.
struct SourceEntry {
    std::string name;
    std::string description;
    bool monitor = false;  // the monitor of an output sink
};

// The sources offered as input devices, in the server's order: the real ones, or
// the monitors when no real source exists.
std::vector<SourceEntry> inputSources(const std::vector<SourceEntry>& sources);

// Copies text into a NUL-terminated field of `size` bytes, cutting at a UTF-8
// character boundary so that a long name stays valid text.
void copyTruncated(std::string_view text, char* field, size_t size);

}  // namespace orvane::audio
