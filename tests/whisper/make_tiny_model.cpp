// Writes a tiny Whisper model with random weights, for trying the program
// without a real model:
//   make_tiny_whisper_model [--multilingual] [--f32 | --q8_0] [--seed N] OUTPUT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/tiny_whisper_model.h"

int main(int argc, char** argv) {
    orvane::testing::TinyWhisperModelOptions options;
    const char* output = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--multilingual") {
            options.multilingual = true;
        } else if (arg == "--f32") {
            options.f16 = false;
        } else if (arg == "--q8_0") {
            options.q8_0 = true;
        } else if (arg == "--seed" && i + 1 < argc) {
            options.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (!output && !arg.starts_with("-")) {
            output = argv[i];
        } else {
            output = nullptr;
            break;
        }
    }
    if (!output) {
        std::fprintf(stderr, "usage: %s [--multilingual] [--f32 | --q8_0] [--seed N] OUTPUT\n", argv[0]);
        return 2;
    }
    if (auto written = orvane::testing::WriteTinyWhisperModel(output, options); !written) {
        std::fprintf(stderr, "%s\n", written.error().Message().c_str());
        return 1;
    }
    return 0;
}
