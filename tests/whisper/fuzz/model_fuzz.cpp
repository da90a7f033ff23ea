// Model files as the program may find them in a models folder: any bytes, loaded
// through the bridge as the engine loads them (16-bit weights converted to 8-bit
// blocks where their widths allow, any other weights as stored). whisper.cpp's own
// loader trusts every length and count in a file; the bridge's check must keep
// every file it cannot take from it, so no input may crash, abort or hang the
// process. A model that loads reports what its header says.
//
// The seeds are the smallest models whisper.cpp takes (every width 1, one layer each,
// one audio position, no weights but zeros, a vocabulary of a word or two), English-only,
// multilingual and with large-v3's vocabulary, and the first of them with a tensor
// record of 64 dimensions, a negative name length and an unknown tensor type.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ov_whisper.h"
#include "support/fuzz_check.h"

namespace {

constexpr int32_t kFirstMultilingualVocab = 51865;
constexpr int32_t kFileTypeF16 = 1;
constexpr int32_t kFileTypeQ8_0 = 7;
constexpr int32_t kQ8_0Block = 32;

int32_t wordAt(const uint8_t* data, size_t size, size_t at) {
    int32_t word = 0;
    if (at + sizeof word <= size) std::memcpy(&word, data + at, sizeof word);
    return word;
}

void checkLoaded(ov_whisper_ctx* ctx, const uint8_t* data, size_t size) {
    const int32_t vocab = wordAt(data, size, 4);
    const int32_t state = wordAt(data, size, 12);
    const int32_t fileType = wordAt(data, size, 44) % 1000;
    FUZZ_CHECK(ov_whisper_is_multilingual(ctx) == (vocab >= kFirstMultilingualVocab ? 1 : 0));
    const bool converted = fileType == kFileTypeF16 && state % kQ8_0Block == 0;
    FUZZ_CHECK(ov_whisper_has_8bit_weights(ctx) == (fileType == kFileTypeQ8_0 || converted ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ov_whisper_silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The file lives in memory; the bridge opens it by its path like any other.
    const int fd = memfd_create("model", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    for (size_t written = 0; written < size;) {
        const ssize_t n = write(fd, data + written, size - written);
        FUZZ_CHECK(n > 0);
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ov_whisper_ctx* ctx = ov_whisper_load(path.c_str(), OV_WHISPER_WEIGHTS_8BIT);
    if (ctx) checkLoaded(ctx, data, size);
    ov_whisper_free(ctx);
    close(fd);
    return 0;
}
