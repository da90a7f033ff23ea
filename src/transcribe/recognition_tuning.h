// How much work the local engine asks of whisper.cpp for one recording: the
// encoder window fitted to the recording's length, and the number of threads the
// machine can give it. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace orvane::transcribe {

// whisper.cpp's encoder sees its window in positions of 20 ms; the model's full
// window is 1500 positions (30 s), and with its defaults it encodes all of it
// whatever the recording's length.
inline constexpr int kEncoderPositionSamples = 320;  // 20 ms at 16 kHz
// Room after the speech, in positions. Recordings up to 6.7 s get the smallest
// window whatever the margin. On longer ones (30 dictations of 5-17 s joined from
// sentences spoken by espeak-ng, each as spoken and once more with the silence cut
// off at both ends) margins of 200, 128, 64 and 32 positions made 68, 66, 68 and
// 67 word errors in 1446 words; on the 14 of 8-17 s, 64 took 12 % less time than 200.
inline constexpr int kEncoderWindowMargin = 64;
// The smallest window, 8 s: in shorter ones short recordings ramble on. Over 30
// phrases of one to four words, 400 positions made 10 word errors in 72 words, 320
// made 12 and took half as long again, 256 made 14 and took three times as long.
inline constexpr int kEncoderWindowMinimum = 400;
// The smallest window of a recognition primed with a prompt (the text already
// recognised, the dictionary's words, the text before the cursor), 12.8 s. Primed,
// tiny.en repeated a sentence of 2 to 3 s to fill a smaller window ("The children
// played in the park until dark." three times over) and decoded it again and again
// at rising temperatures, up to 7 s for one sentence. The 24 sentences of the speech
// tests, each primed with the text heard before it (as the phrases of a dictation
// are), made 35 word errors in 206 words in windows of 400 positions, 11 in 640 and
// 800, 12 in the full window; primed with a dictionary's words 26 in 400. The
// sentences of the speech benchmark (espeak-ng and a Piper voice) made 36 in 188
// words in 400, 19 in 480, 11 in 560, 2 in 640 and 720.
inline constexpr int kEncoderWindowPrimedMinimum = 640;
// From this window on the model gets its full window: the encoder's saving is
// small by then, and the model was trained on full windows.
inline constexpr int kEncoderFullWindowFrom = 1200;
// Windows are whole multiples of this. The attention's product with the values runs
// over the window's positions, and ggml's tiled kernel for 16-bit values takes only
// lengths in multiples of 16 (others fall back to its dot products, row by row): a
// 10 s dictation took 0.95 s in a window of 720 against 1.21 s in one of 717.
inline constexpr int kEncoderWindowStep = 16;

// The encoder window for a recording of this many 16 kHz samples, recognised with a
// prompt or without: the recording plus the margin, at least the minimum (the primed
// one with a prompt), rounded up to the step; 0 (the full window) from
// kEncoderFullWindowFrom on. A window always holds the whole recording, because
// whisper.cpp skips what lies beyond it.
int EncoderWindow(size_t samples, bool primed);

// Whether recognition in this window (0 for the full window) runs with timestamps.
// Without them whisper.cpp decodes a window once, and on long windows the model
// tends to end its text early: the rest of the window is lost. With them it goes
// on after the last segment that ended before the audio did. Short windows decode
// without them, which saves the timestamp tokens.
bool UsesTimestamps(int window);

// The longest audio the model hears at once: 30 s at 16 kHz. whisper.cpp cuts longer
// audio into windows at fixed 30 s steps, through whatever word lies there; the
// engine cuts it in pauses instead, into pieces of at most this length.
inline constexpr size_t kModelWindowSamples = 480'000;
// The shortest piece a cut may leave before it, 10 s: the longest pause in the 20 s
// after that is the cut.
inline constexpr size_t kPieceLeastSamples = 160'000;
// How much of the text already recognised primes the next piece, in bytes: the last
// sentence or two, enough for casing and spelling to carry on, while the dictionary's
// words that lead the prompt stay inside the model's prompt limit (224 tokens, of
// which whisper.cpp keeps the last). The decoder reads every prompt token first: with
// 400 bytes the release of a 31 s dictation heard phrase by phrase took 151 ms against
// 108 ms for a 7 s one (tiny.en, two CPUs).
inline constexpr size_t kCarriedTextMost = 120;
// The prompt of recognition that continues `text`: `prompt` (may be empty), then the
// last kCarriedTextMost bytes of the text at most, cut where a word begins.
std::string CarriedPrompt(const std::string& prompt, const std::string& text);

// Recognition threads for a process that may run on this many CPUs, at this load
// average (runnable threads, on average) with this many threads runnable right now
// (the caller among them; negative when unknown): one per CPU that neither figure
// shows busy, at least one, at most kRecognitionThreadsMost; every CPU up to that
// when neither is known. ggml (built without OpenMP) has its threads spin at each
// step until all of them are done, so a thread that has to share its CPU stalls
// the others: on two busy CPUs, two threads took ten times as long as one, and a
// 3 s dictation on four threads took 9 to 10.7 s on four CPUs that four busy loops
// shared, against 0.6 s on one thread. The one-minute average alone lags a load
// that has just begun (a build or a parallel test run starting) by up to a minute,
// in which it still showed the CPUs idle; the count of runnable threads sees such a
// load at once. ggml built with OpenMP and its
// threads waiting passively (OMP_WAIT_POLICY=passive) avoids that stall but gained
// nothing: with the 8-bit weights on 2 CPUs at a load average of 5-7 (medians of 9
// interleaved runs), a 3 s dictation took 0.30 s on one thread with or without
// OpenMP and 0.31 s on two passive threads; a 10 s one 0.73 s without and 0.63 s
// with OpenMP on one thread (minimums 0.59 s and 0.61 s), 0.77 s on two passive
// threads. OpenMP's default waiting took 9.7 s and 25.6 s on two threads. The
// program would have to set the variable before the OpenMP runtime starts, and
// the sanitizer builds have no OpenMP runtime of their own, so ggml stays without it.
int RecognitionThreads(int cpus, double loadAverage, int runnableNow);
// The same for this process now: the CPUs it may run on, the machine's one-minute
// load average and its threads runnable now.
int RecognitionThreads();

// More threads than this slow recognition down: the decoder's steps are small, and
// every step waits for its slowest thread. On an idle 15-CPU machine (16-bit
// weights, medians of 15-18 interleaved runs), a 3 s dictation took 0.62, 0.39,
// 0.31, 0.31, 0.34 and 0.39 s on 1, 2, 3, 4, 6 and 8 threads, a 10 s one 0.87,
// 0.72, 0.72, 0.92 and 0.77 s on 2, 3, 4, 6 and 8.
inline constexpr int kRecognitionThreadsMost = 4;

// Whether whisper.cpp's working state may be kept for the next recognition after
// one in this window (0 for the full window). A new state costs its making and the
// first touch of its buffers: a 3 s dictation took 0.33 s on new states against
// 0.25 s on a kept one (16-bit weights, 4 threads, medians of 30 runs). A kept state holds the
// memory its largest window touched, 16 MB after 3 s and 21 MB after 10 s, 36 MB
// after 17 s and 81 MB after the full window, so only states of windows up to
// kKeptStateWindowMost are kept.
bool KeepsStateAfter(int window);
inline constexpr int kKeptStateWindowMost = 768;

// How a loaded model holds its weight matrices.
enum class WeightFormat {
    AsStored,  // as the file stores them
    // 16-bit weights converted to ggml's 8-bit blocks while loading (other files
    // load as stored).
    EightBit,
};

// The engine's weights on a CPU with these features (as whisper.cpp reports them):
// 16-bit where the CPU has 512-bit vectors but no 8-bit dot-product instructions
// (AVX512 without AVX512_VNNI or AVX_VNNI), 8-bit elsewhere. ggml's 8-bit matrix
// kernels work in 256-bit vectors and, without those instructions, widen the bytes
// in several steps, while its 16-bit kernels use the full 512 bits. On such a CPU
// (a 15-CPU AVX-512 machine, 4 threads, medians of 40 interleaved runs) 16-bit
// weights took a 3 s dictation in 0.25 s against 0.30 s and a 10 s one in 0.59 s
// against 0.68 s; the 24 sentences of the speech tests came out word for word the
// same. Elsewhere 8-bit weights halve the bytes each decoded token reads (the
// vocabulary's matrix is 40 MB in 16 bits) and took a 10 s dictation in 0.79 s
// against 0.95 s (one thread), and they halve the model's memory.
WeightFormat EngineWeights(std::span<const std::string> cpuFeatures);

}  // namespace orvane::transcribe
