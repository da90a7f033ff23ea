// What a client of the control socket may send: any bytes, arriving in reads of any
// size. The command read from them never depends on how the reads were cut, the
// listener never keeps more than 64 bytes of a client, and only the three words,
// alone on the first line, are commands.
//
// Input layout: a byte seeding the read sizes, then the client's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/ipc_command.h"
#include "support/fuzz_check.h"

using namespace orvane;
using server::IPCCommand;
using server::IPCCommandReader;

namespace {

struct Outcome {
    IPCCommand command;
    bool complete;
};

// Feeds bytes as the listener's reads would, each read taking at most Room() bytes:
// all it may when seed is 0, else sizes drawn from the seed.
Outcome read(std::string_view bytes, uint8_t seed) {
    IPCCommandReader reader;
    size_t at = 0;
    uint32_t state = seed;
    while (at < bytes.size()) {
        FUZZ_CHECK(reader.Room() >= 1 && reader.Room() <= IPCCommandReader::kMaxBytes);
        state = state * 1103515245 + 12345;
        const size_t want = seed == 0 ? reader.Room() : 1 + (state >> 16) % 17;
        const size_t chunk = std::min({want, reader.Room(), bytes.size() - at});
        const bool complete = reader.Add(bytes.substr(at, chunk));
        at += chunk;
        if (complete) return {reader.Command(), true};
    }
    return {reader.Command(), false};
}

const char* wordOf(IPCCommand command) {
    switch (command) {
        case IPCCommand::kDown:
            return "down";
        case IPCCommand::kUp:
            return "up";
        case IPCCommand::kCancel:
            return "cancel";
        case IPCCommand::kNone:
            break;
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Outcome whole = read(bytes, 0);
    const Outcome pieces = read(bytes, data[0]);
    FUZZ_CHECK(whole.command == pieces.command && whole.complete == pieces.complete);

    // The command completes at the first newline or at 64 bytes, and never later.
    const std::string_view kept = bytes.substr(0, IPCCommandReader::kMaxBytes);
    const size_t newline = kept.find('\n');
    FUZZ_CHECK(whole.complete == (newline != std::string_view::npos || kept.size() == IPCCommandReader::kMaxBytes));

    // A command is its word on the first line, with nothing but white space around it.
    const std::string_view line = kept.substr(0, newline);
    if (whole.command != IPCCommand::kNone) {
        const std::string_view word = wordOf(whole.command);
        const size_t at = line.find(word);
        FUZZ_CHECK(at != std::string_view::npos);
        // Only white space comes before it (Unicode white space starts with a byte above 0x7f).
        const size_t first = line.find_first_not_of(" \t\r\v\f");
        FUZZ_CHECK(first >= at || static_cast<uint8_t>(line[first]) >= 0x80);
    }
    for (IPCCommand command : {IPCCommand::kDown, IPCCommand::kUp, IPCCommand::kCancel}) {
        if (line == wordOf(command)) FUZZ_CHECK(whole.command == command);
    }
    return 0;
}
