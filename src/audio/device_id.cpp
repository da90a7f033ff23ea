#include "audio/device_id.h"

#include <algorithm>
#include <cstring>

namespace orvane::audio {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

DeviceId deviceIdOf(std::string_view source_name) {
    DeviceId id{};
    std::copy_n(source_name.begin(), std::min(source_name.size(), id.size()), id.begin());
    return id;
}

std::string encodeDeviceId(const DeviceId& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(id.size() * 2);
    for (uint8_t byte : id) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0xf]);
    }
    return hex;
}

std::optional<DeviceId> decodeDeviceId(std::string_view hex) {
    if (hex.size() != kDeviceIdBytes * 2) return std::nullopt;
    DeviceId id{};
    for (size_t i = 0; i < id.size(); ++i) {
        int high = hexValue(hex[2 * i]);
        int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return id;
}

std::vector<SourceEntry> inputSources(const std::vector<SourceEntry>& sources) {
    bool has_real = std::any_of(sources.begin(), sources.end(), [](const SourceEntry& s) { return !s.monitor; });
    std::vector<SourceEntry> chosen;
    for (const auto& s : sources) {
        if (!has_real || !s.monitor) chosen.push_back(s);
    }
    return chosen;
}

void copyTruncated(std::string_view text, char* field, size_t size) {
    if (size == 0) return;
    size_t n = std::min(text.size(), size - 1);
    // Step back over continuation bytes of a character that would be cut.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
    }
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), n);
}

}  // namespace orvane::audio
