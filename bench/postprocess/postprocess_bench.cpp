// Time of the cleanup pipeline for one ordinary dictation: "clean" mode with
// smart casing, a 200-word text and a 50-entry dictionary. Prints microseconds
// per dictation (median of several rounds).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "postprocess/postprocess.h"

namespace {

using namespace orvane;

// Ten words of each kind of thing the pipeline handles: fillers, stutters,
// commas before capitals, dictionary phrases and a spoken line break.
const char* const kSentences[] = {
    "um so I I think the kubernetes cluster is fine,",
    "But the grafana board shows uh a few a few spikes.",
    "we should really check chat gpt and the jira tickets today,",
    "Then we can move on to the the next item new line",
    "er the postgres backup ran at night, And it took",
    "about forty minutes which is is longer than usual. hmm",
    "please ask the team to look at tilde slash deploy slash logs",
    "and the terraform plan before Friday, Because we might need",
    "to roll back the the release if anything looks odd.",
    "Thanks, That is all for now and I will follow up tomorrow.",
};

// Builds the raw text by copying word after word from kSentences and starting the list again until
// 200 words are reached. One pass over the list gives 108 words, so the second pass is cut after
// 92, in the ninth sentence, and the text ends with "the the release".
std::string dictation() {
    std::string text;
    size_t words = 0;
    while (words < 200) {
        for (const char* sentence : kSentences) {
            std::string s(sentence);
            size_t start = 0;
            // The count is tested for each word as well as for each pass, which is what lets the
            // text stop in the middle of a sentence at exactly 200.
            while (words < 200 && start < s.size()) {
                size_t end = s.find(' ', start);
                // The last word of a sentence has no space after it. Its end becomes the
                // sentence's size, so start then lies past the end and the loop stops.
                if (end == std::string::npos) end = s.size();
                if (!text.empty()) text += ' ';
                text.append(s, start, end - start);
                ++words;
                start = end + 1;
            }
        }
    }
    return text;
}

std::vector<config::DictionaryEntry> dictionary() {
    std::vector<config::DictionaryEntry> dict = {
        {"1", "kubernetes", "Kubernetes", false},
        {"2", "grafana", "Grafana", false},
        {"3", "chat gpt", "ChatGPT", false},
        {"4", "jira", "Jira", false},
        {"5", "postgres", "PostgreSQL", false},
        {"6", "terraform", "Terraform", false},
        {"7", "", "GitHub", false},
        {"8", "e.g.", "for example", false},
        {"9", "don't", "do not", false},
        {"10", "", "iPhone", true},
    };
    // Ids 11 to 50 add 40 entries to the ten above. Their phrases, such as "term number 11", do
    // not occur in the dictation, so they add to the dictionary's size without changing the text.
    for (int i = 11; i <= 50; ++i) {
        dict.push_back({std::to_string(i), "term number " + std::to_string(i), "Term" + std::to_string(i), i % 3 == 0});
    }
    return dict;
}

}  // namespace

int main() {
    postprocess::ProcessOptions opts;
    opts.Config = config::Default();
    opts.Config.CleanupMode = "clean";
    opts.Config.SmartMidSentenceCasing = true;
    opts.Config.Dictionary = dictionary();
    opts.AudioDuration = std::chrono::seconds(60);
    opts.MidSentence = true;
    opts.NeedsLeadingSpace = true;
    const std::string raw = dictation();
    const auto ctx = base::Context::Background();

    // The first call compiles the patterns; it is not part of the figure.
    std::string out = postprocess::Process(ctx, raw, opts);

    // An odd number of rounds leaves one middle value after sorting: 7 / 2 is index 3, with three
    // rounds below it and three above.
    constexpr int kRounds = 7;
    constexpr int kIterations = 300;
    std::vector<double> perDictation;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kIterations; ++i) out = postprocess::Process(ctx, raw, opts);
        std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
        // Each round gives the mean of its 300 calls, so a round of 30,000 us counts as 100 us per
        // dictation.
        perDictation.push_back(elapsed.count() / kIterations);
    }
    std::sort(perDictation.begin(), perDictation.end());
    std::printf("postprocess Process (clean, smart casing, 200 words, %zu-entry dictionary): %.1f us per dictation\n",
                opts.Config.Dictionary.size(), perDictation[kRounds / 2]);
    // The sizes show how much the cleanup changed the text, and printing them makes use of the
    // last timed call's result.
    std::printf("output: %zu bytes from %zu\n", out.size(), raw.size());
    return 0;
}
