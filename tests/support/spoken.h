// Real speech for the tests and benchmarks that run the real Whisper model:
// English sentences spoken by espeak-ng in a few voices and speeds, the word
// errors of a transcript against its sentence, and where the model is.
// Plain functions, callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::testing {

struct SpokenSentence {
    const char* text;
    const char* voice;  // an espeak-ng voice name
    int wordsPerMinute;
    // Whether the real tiny.en model hears it word for word (case and punctuation aside).
    bool recognisedExactly;
};

// Everyday dictation sentences of 4 to 15 words, without numbers (which a
// transcript may write either way), each with the voice and speed it is spoken in.
std::span<const SpokenSentence> SpokenSentences();

// Speaks the sentence into a 16 kHz mono 16-bit WAV file, the same samples on every run.
base::Expected<void> SpeakToWAV(const SpokenSentence& sentence, const std::filesystem::path& wav);
// Speaks the sentence and returns its 16 kHz mono samples.
base::Expected<std::vector<float>> SpeakSamples(const SpokenSentence& sentence);

// The words of a text as transcripts are compared: lower case, split at anything
// that is not an ASCII letter or digit, apostrophes dropped ("Don't" is "dont").
std::vector<std::string> ComparableWords(std::string_view text);

struct WordErrors {
    int errors = 0;  // substituted, deleted and inserted words
    int words = 0;   // words of the reference
    WordErrors& operator+=(const WordErrors& other);
    double Rate() const { return words > 0 ? static_cast<double>(errors) / words : 0.0; }
};
// The fewest word substitutions, deletions and insertions that turn the reference
// into the transcript.
WordErrors CountWordErrors(std::string_view reference, std::string_view transcript);

// The real Whisper model (tiny.en in whisper.cpp's format) that the test command
// provides in ORVANE_TEST_WHISPER_MODEL; nullopt when the variable is unset.
std::optional<std::filesystem::path> RealWhisperModel();

}  // namespace orvane::testing

// Skips a test that needs the real model when the test command did not provide it.
#define ORVANE_REQUIRE_REAL_WHISPER_MODEL()                                                        \
    if (!::orvane::testing::RealWhisperModel()) {                                                  \
        GTEST_SKIP() << "ORVANE_TEST_WHISPER_MODEL is unset: the test command provides the model " \
                        "(tools/whisper_model/test_model.py prints its path)";                     \
    }
