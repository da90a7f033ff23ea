// C interface of the whisper bridge (native/whisper-bridge), a thin layer over
// whisper.cpp. Every function may be called from any thread, but one context
// must not be used by two threads at once: the local engine serialises all use
// of its context under its own mutex.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ov_whisper_ctx ov_whisper_ctx;

// Recognition parameters that vary per call; everything else is fixed by the bridge
// (greedy, best_of 1, no context, blank and non-speech suppression,
// no-speech threshold 0.6; its only callbacks count decoding passes and change nothing).
typedef struct ov_whisper_params {
    int n_threads;
    // Language code, or "auto" to let whisper.cpp detect it. Never null.
    const char* language;
    // Initial prompt, or null for none.
    const char* prompt;
    // Encoder window in positions of 20 ms (whisper.cpp's audio_ctx): 0 for the
    // model's full window (30 s), otherwise a shorter one that must hold all the
    // samples, or recognition skips what lies beyond it. A window at least as large
    // as the model's is its full window.
    int audio_ctx;
    // Nonzero: the whisper.cpp state of this recognition is kept for the next one
    // when the recognition leaves it as clean as a new one (it did not sample at a
    // raised temperature); zero: it is freed afterwards.
    int keep_state;
    // Nonzero: the model marks where its segments end, and whisper.cpp goes on
    // decoding after the last mark when the text ends before the audio does; zero:
    // no timestamps, one pass over the window.
    int timestamps;
} ov_whisper_params;

// Installs a log callback that discards every message of whisper.cpp and ggml.
void ov_whisper_silence_logs(void);

// How a loaded model holds its weight matrices.
enum {
    // As the file stores them.
    OV_WHISPER_WEIGHTS_AS_STORED = 0,
    // A file of 16-bit weights is converted while loading to ggml's 8-bit format
    // (blocks of 32 weights with one 16-bit scale), as whisper.cpp's own quantiser
    // would write it: half the memory, and on most CPUs faster recognition. Files of
    // other weights, and models whose widths are not whole blocks, load as stored.
    OV_WHISPER_WEIGHTS_8BIT = 1,
};

// Loads a model file with GPU use and flash attention switched off, its weights as
// weights (one of OV_WHISPER_WEIGHTS_*) says.
// Returns null when the file cannot be loaded. The whole file is checked first, since
// whisper.cpp's loader trusts every length and count in it: a file is loaded only when
// its hyper-parameters describe a Whisper model, its mel filters and vocabulary fit
// them, and its tensor records are exactly the tensors whisper.cpp expects (each once,
// of its shape and type, with its data in the file and nothing after the last), and
// the machine's memory and swap can hold its weights. So files that are damaged, cut
// short or crafted give null, never a crash or a model without weights; so do models
// whose weights are all 32-bit floats, on which whisper.cpp's CPU encoder aborts the
// process. The file is read once for the check; whisper.cpp is then handed the header
// and records as checked, and only the weights are read again.
ov_whisper_ctx* ov_whisper_load(const char* path, int weights);

// 1 when the loaded model is multilingual, 0 otherwise.
int ov_whisper_is_multilingual(ov_whisper_ctx* ctx);

// 1 when the loaded model holds its weight matrices in 8-bit blocks, 0 otherwise.
int ov_whisper_has_8bit_weights(ov_whisper_ctx* ctx);

// Runs full recognition over n_samples mono 16 kHz samples, on the state the last
// recognition kept clean or on a new one. A state that sampled at a raised
// temperature drew from its random generator and is never used again: the same
// samples and parameters give the same text whatever was recognised before.
// Returns 0 on success, otherwise the code of whisper_full (-1 also when the
// state cannot be made).
int ov_whisper_full(ov_whisper_ctx* ctx, const float* samples, int n_samples,
                    const ov_whisper_params* params);

// Runs full recognition with whisper.cpp's own default parameters for the greedy
// strategy, untouched, on one state kept for all such recognitions of the context
// as whisper.cpp keeps it: the baseline that benchmarks compare the engine with.
int ov_whisper_full_library_defaults(ov_whisper_ctx* ctx, const float* samples, int n_samples);

// Segments of the last recognition; the text is owned by the context and valid
// until the next recognition or free.
int ov_whisper_n_segments(ov_whisper_ctx* ctx);
const char* ov_whisper_segment_text(ov_whisper_ctx* ctx, int index);

// Code of the language of the last recognition, or "" when it is unknown.
const char* ov_whisper_detected_language(ov_whisper_ctx* ctx);

// Frees the context; null is allowed.
void ov_whisper_free(ov_whisper_ctx* ctx);

// The compute features whisper.cpp was built with, as whisper.cpp reports them.
const char* ov_whisper_system_info(void);

#ifdef __cplusplus
}
#endif
