#include "support/command.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orvane::testing {

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char ch : text) {
        if (ch == '\'') {
            quoted += "'\\''";
        } else {
            quoted += ch;
        }
    }
    return quoted + "'";
}

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<float> readWAV(const std::filesystem::path& path, int& rate) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    std::vector<float> samples;
    size_t channels = 1;
    rate = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        std::string id = bytes.substr(at, 4);
        size_t size = u32(at + 4);
        if (id == "fmt ") {
            channels = static_cast<unsigned char>(bytes[at + 10]);
            rate = static_cast<int>(u32(at + 12));
        } else if (id == "data") {
            // Streams written to a pipe may leave the size open; read to the end then.
            size_t end = std::min(bytes.size(), at + 8 + size);
            for (size_t p = at + 8; p + 2 * channels <= end; p += 2 * channels) {
                int16_t v;
                std::memcpy(&v, bytes.data() + p, 2);
                samples.push_back(static_cast<float>(v) / 32768.0f);
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return samples;
}

}  // namespace orvane::testing
