#include "support/spoken.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <numeric>

#include "support/command.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

// The American voice at two speeds and the British one: espeak-ng's voices differ
// enough in timing and vowels to catch a recogniser that only suits one of them.
// The model mishears a few (a "bug" becomes a "mug", a "train" a "rain").
constexpr SpokenSentence kSentences[] = {
    {"Please send the report to the team before lunch.", "en-us", 150, true},
    {"The meeting has been moved to Thursday afternoon.", "en-us", 150, true},
    {"Can you check whether the server is running again?", "en-us", 150, true},
    {"I will call you back when I get home.", "en-us", 150, true},
    {"The weather was cold and windy all week.", "en-us", 150, true},
    {"Remember to buy milk, bread and eggs on the way home.", "en-us", 150, true},
    {"Thank you for your help with the project.", "en-us", 150, true},
    {"The new version fixes several bugs in the editor.", "en-us", 150, false},
    {"She opened the window and looked at the garden.", "en-gb", 165, true},
    {"We need to finish the design before the end of the month.", "en-gb", 165, true},
    {"Good morning everyone, welcome to the weekly review.", "en-gb", 165, true},
    {"The train leaves the station at noon.", "en-gb", 165, false},
    {"Please review the changes and tell me what you think.", "en-gb", 165, true},
    {"My computer is very slow today.", "en-gb", 165, true},
    {"The children played in the park until dark.", "en-gb", 165, true},
    {"Write a short summary of the article for the newsletter.", "en-gb", 165, false},
    {"He forgot his keys in the car again.", "en-us", 190, true},
    {"Our customers want a simpler way to pay.", "en-us", 190, false},
    {"The coffee machine on the top floor is broken.", "en-us", 190, true},
    {"Schedule a call with the marketing team for tomorrow.", "en-us", 190, true},
    {"I think the answer is in the second chapter.", "en-us", 190, true},
    {"Turn off the lights when you leave the room.", "en-us", 190, true},
    {"The package should arrive by Friday.", "en-us", 190, true},
    {"Every dictation is saved in the history.", "en-us", 190, false},
};

}  // namespace

std::span<const SpokenSentence> SpokenSentences() {
    return kSentences;
}

base::Expected<void> SpeakToWAV(const SpokenSentence& sentence, const std::filesystem::path& wav) {
    // espeak-ng speaks at 22,050 Hz; sox resamples to the recorder's rate. Without -D
    // sox would dither the result with noise seeded anew on every run, and the same
    // sentence would not give the same samples twice.
    const std::string command = "espeak-ng -v " + shellQuote(sentence.voice) + " -s " +
                                std::to_string(sentence.wordsPerMinute) + " --stdout " + shellQuote(sentence.text) +
                                " | sox -q -D -t wav - -r 16000 -c 1 -b 16 -e signed-integer " +
                                shellQuote(wav.string()) + " 2>&1";
    const auto spoken = runCommand(command);
    if (spoken.status != 0) return base::Fail("espeak-ng | sox failed: " + spoken.out);
    return base::Ok();
}

base::Expected<std::vector<float>> SpeakSamples(const SpokenSentence& sentence) {
    TempDir dir;
    const auto wav = dir / "sentence.wav";
    if (auto spoken = SpeakToWAV(sentence, wav); !spoken) return base::Fail(spoken.error());
    int rate = 0;
    std::vector<float> samples = readWAV(wav, rate);
    if (rate != 16'000 || samples.empty()) return base::Fail("sox wrote no 16 kHz speech to " + wav.string());
    return samples;
}

std::vector<std::string> ComparableWords(std::string_view text) {
    std::vector<std::string> words(1);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\'') continue;
        if (c < 0x80 && std::isalnum(c)) {
            words.back() += static_cast<char>(std::tolower(c));
        } else if (!words.back().empty()) {
            words.emplace_back();
        }
    }
    if (words.back().empty()) words.pop_back();
    return words;
}

WordErrors& WordErrors::operator+=(const WordErrors& other) {
    errors += other.errors;
    words += other.words;
    return *this;
}

WordErrors CountWordErrors(std::string_view reference, std::string_view transcript) {
    const auto want = ComparableWords(reference);
    const auto got = ComparableWords(transcript);
    // Edit distance by rows: row[j] is the distance between the reference read so
    // far and the first j words of the transcript.
    std::vector<int> row(got.size() + 1);
    std::iota(row.begin(), row.end(), 0);
    for (size_t i = 1; i <= want.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= got.size(); ++j) {
            const int substituted = diagonal + (want[i - 1] == got[j - 1] ? 0 : 1);
            diagonal = row[j];
            row[j] = std::min({substituted, row[j] + 1, row[j - 1] + 1});
        }
    }
    return {.errors = row.back(), .words = static_cast<int>(want.size())};
}

std::optional<std::filesystem::path> RealWhisperModel() {
    const char* path = std::getenv("ORVANE_TEST_WHISPER_MODEL");
    if (path == nullptr || *path == '\0') return std::nullopt;
    return std::filesystem::path(path);
}

}  // namespace orvane::testing
