// Bytes as lower-case hexadecimal digits and back: how the desktop tests and their
// helper programs pass clipboard contents, which may be any bytes, in JSON lines.
#pragma once

#include <string>
#include <string_view>

namespace orvane::platform::desktop::testing {

inline std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// The bytes of pairs of hexadecimal digits; a last lone digit is left out.
inline std::string Unhex(std::string_view digits) {
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

}  // namespace orvane::platform::desktop::testing
