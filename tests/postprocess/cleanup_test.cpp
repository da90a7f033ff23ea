#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "postprocess/internal.h"
#include "postprocess/postprocess.h"

namespace orvane::postprocess {
namespace {

using namespace std::chrono_literals;
using config::DictionaryEntry;

struct TextCase {
    std::string input;
    std::string want;
};

// Options as the finisher builds them from the default settings, for a recording
// long enough never to count as a phantom phrase.
ProcessOptions defaultOptions() {
    ProcessOptions opts;
    opts.Config = config::Default();
    opts.AudioDuration = 3s;
    return opts;
}

std::string process(std::string_view raw, const ProcessOptions& opts) {
    return Process(base::Context::Background(), raw, opts);
}

TEST(StripArtifactsTest, RemovesMarkersAndNormalisesBlanks) {
    const TextCase cases[] = {
        {"(music) Hello there.", "Hello there."},
        {"[BLANK_AUDIO]", ""},
        {"Hello [ Music ] world", "Hello world"},
        {"(Applause) (speaking French) ok", "ok"},
        {"♪ la la la ♪ Next", "Next"},
        {"*laughs* fine", "fine"},
        {"[A] stays", "[A] stays"},  // one character is too short for a marker
        {"line one\r\nline two", "line one\nline two"},
        {"zero\u200Bwidth", "zerowidth"},
        {"  tabs\t\tand   spaces  ", "tabs and spaces"},
    };
    for (const auto& c : cases) EXPECT_EQ(stripArtifacts(c.input), c.want) << c.input;
}

TEST(ProcessTest, MarkersAndPhantomPhrases) {
    ProcessOptions opts = defaultOptions();
    EXPECT_EQ(process("(music) Hello there.", opts), "Hello there.");
    EXPECT_EQ(process("[BLANK_AUDIO]", opts), "");

    struct Case {
        std::chrono::nanoseconds duration;
        std::string want;
    } cases[] = {
        {1200ms, ""},
        {1800ms, ""},  // the bound is inclusive
        {1800ms + 1ns, "Thank you."},
        {3s, "Thank you."},
        {0ns, "Thank you."},  // an unknown duration never counts
    };
    for (const auto& c : cases) {
        opts.AudioDuration = c.duration;
        EXPECT_EQ(process("Thank you.", opts), c.want) << c.duration.count();
    }
}

TEST(PhantomTest, ComparesTheWholeTrimmedLowerCasedText) {
    const char* phantoms[] = {"  THANK YOU!  ",
                              "Bye-bye.",
                              "you",
                              "ご視聴ありがとうございました。",
                              "Sous-titres réalisés par",
                              "Subtitles by the Amara.org community"};
    for (const char* text : phantoms) EXPECT_TRUE(isLikelyHallucination(text, 1s)) << text;
    const char* speech[] = {"thank you very much", "bye bye", "you know", "Thank you,"};
    for (const char* text : speech) EXPECT_FALSE(isLikelyHallucination(text, 1s)) << text;
}

TEST(ProcessTest, RawModeOnlyStripsMarkers) {
    ProcessOptions opts = defaultOptions();
    opts.Config.CleanupMode = "raw";
    opts.MidSentence = true;
    opts.NeedsLeadingSpace = true;
    EXPECT_EQ(process("Um, so [MUSIC] I I think", opts), "Um, so I I think");
    opts.AudioDuration = 1s;
    EXPECT_EQ(process("Thank you.", opts), "");  // phantoms go in every mode
}

TEST(ProcessTest, UnknownModeBehavesAsClean) {
    ProcessOptions opts = defaultOptions();
    opts.Config.CleanupMode = "fancy";
    EXPECT_EQ(process("um hello , world", opts), "Hello, world");
}

TEST(RemoveFillersTest, Table) {
    const TextCase cases[] = {
        {"um so I I think, uh, we should", "so I I think, we should"},
        {"um uh so", "so"},  // adjacent fillers share a blank
        {"well, ummm I guess", "well, I guess"},
        {"Uhhm, okay", "okay"},
        {"hmm mhm ah er erm", ""},
        {"I said uh; fine", "I said fine"},
        {"the umbrella and the hum", "the umbrella and the hum"},  // whole words only
        {"ahead erase", "ahead erase"},
        {"so, um", "so,"},
    };
    for (const auto& c : cases) EXPECT_EQ(removeFillers(c.input), c.want) << c.input;
}

TEST(RemoveFillersTest, StopsAfterFourPasses) {
    // Each pass removes every other filler of a run.
    std::string run;
    for (int i = 0; i < 40; ++i) run += "um ";
    run += "end";
    // 40 -> 20 -> 10 -> 5 -> 2 fillers left after the fourth pass.
    EXPECT_EQ(removeFillers(run), "um um end");
    EXPECT_EQ(removeFillers("um um um um um end"), "end");
}

TEST(CollapseStuttersTest, Table) {
    const TextCase cases[] = {
        {"the the.", "the."},       {"that that is", "that that is"},
        {"had had", "had had"},     {"slash slash", "slash slash"},
        {"dot dot", "dot dot"},     {"bye bye", "bye"},
        {"I I I think", "I think"}, {"we need to to go go", "we need to go"},
        {"The the cat", "The cat"}, {"\"yes\" yes!", "yes!"},            // the repetition's punctuation wins
        {"so, so", "so,"},          {"I mean I mean", "I mean I mean"},  // repeated phrases stay
        {"alone", "alone"},         {"  alone\n", "  alone\n"},          // fewer than two words: unchanged
        {"one\ntwo", "one two"},                                         // line breaks become spaces
        {"ok . .", "ok . ."},                                            // punctuation-only words have an empty core
    };
    for (const auto& c : cases) EXPECT_EQ(collapseStutters(c.input, {}), c.want) << c.input;
}

TEST(CollapseStuttersTest, DictionaryPhraseProtectsItsDoubledWord) {
    std::vector<DictionaryEntry> dict = {{"1", "Bye Bye", "bye-bye", false}};
    EXPECT_EQ(collapseStutters("bye bye now", dict), "bye bye now");
    EXPECT_EQ(collapseStutters("now now bye bye", dict), "now bye bye");
}

TEST(CleanPunctuationAndCaseTest, Table) {
    const TextCase cases[] = {
        {"Hello , world !", "Hello, world!"},
        {"Hello,. world", "Hello. World"},
        {"wait;, what", "Wait, what"},
        {"done . next", "Done. Next"},
        {"quote \" fine", "Quote \" fine"},
        {"a (b , c)", "A (b, c)"},
        {"Done. 3 apples", "Done. 3 apples"},  // a number starts the sentence
        {"what? yes! ok.no", "What? Yes! Ok.no"},
        {"élan. über", "Élan. Über"},
        {"  ", ""},
        {" , ", ","},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPunctuationAndCase(c.input, true), c.want) << c.input;
    EXPECT_EQ(cleanPunctuationAndCase("the end. next one", false), "the end. Next one");
    EXPECT_EQ(capitalizeSentences("NASA sAID", true), "NASA sAID");  // nothing is lower-cased
}

TEST(ShouldPreserveCapitalTest, Table) {
    std::vector<DictionaryEntry> dict = {{"1", "gra fana", "Grafana Cloud,", false}};
    struct Case {
        std::string word;
        bool want;
    } cases[] = {
        {"", true},          {"...", true},      {"the", true},          {"The", false},    {"The,", false},
        {"May", false},      {"March", false},   {"Monday", true},       {"Monday.", true}, {"I", true},
        {"I'm", true},       {"I’ll", true},     {"I‘ve", true},         {"It's", false},   {"NASA", true},
        {"IPhone", true},    {"B2B", true},      {"C:", false},          {"A/B", true},     {"Me@home", true},
        {"Grafana", true},   {"Cloud", true},    {"Bob", false},         {"Élan", false},   {"Über", false},
        {"However,", false}, {"Spanish!", true}, {"Capitalized", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shouldPreserveCapital(c.word, dict, nullptr), c.want) << c.word;

    ProperNounTest knowsBob = [](const std::string& w) { return w == "Bob"; };
    EXPECT_TRUE(shouldPreserveCapital("Bob,", {}, knowsBob));
    EXPECT_FALSE(shouldPreserveCapital("Alice", {}, knowsBob));
    EXPECT_FALSE(shouldPreserveCapital("The", {}, [](const std::string&) { return true; }));  // common words first
}

TEST(LowercaseLeadingWordTest, Table) {
    std::vector<DictionaryEntry> dict = {{"1", "", "Kubernetes", false}};
    const TextCase cases[] = {
        {"The report is done", "the report is done"},
        {"Monday works", "Monday works"},
        {"I think", "I think"},
        {"NASA said", "NASA said"},
        {"Kubernetes is down", "Kubernetes is down"},
        {"Über alles", "über alles"},
        {"However,\nyes", "however,\nyes"},
        {"already lower", "already lower"},
        {"", ""},
        {"\"The\" quote", "\"The\" quote"},
    };
    for (const auto& c : cases) EXPECT_EQ(lowercaseLeadingWordIfSafe(c.input, dict, nullptr), c.want) << c.input;
}

TEST(FixCommaCapitalsTest, Table) {
    const TextCase cases[] = {
        {"Sure, The plan works", "Sure, the plan works"},
        {"Yes, Monday works", "Yes, Monday works"},
        {"Sure, Bob", "Sure, bob"},
        {"Well,\tThe tab", "Well,\tthe tab"},
        {"It costs 1,000 Dollars", "It costs 1,000 Dollars"},
        {"A,The", "A,The"},  // no blank after the comma
        {"One, Two, Three", "One, two, three"},
        {"Ok, I think, NASA agrees", "Ok, I think, NASA agrees"},
        {"end,", "end,"},
        {"no comma Here", "no comma Here"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixCommaCapitals(c.input, {}, nullptr), c.want) << c.input;

    ProperNounTest knowsBob = [](const std::string& w) { return w == "Bob"; };
    EXPECT_EQ(fixCommaCapitals("Sure, Bob", {}, knowsBob), "Sure, Bob");
}

TEST(MaybePrependSpaceTest, Table) {
    struct Case {
        std::string text;
        bool flag;
        std::string want;
    } cases[] = {
        {"hello", true, " hello"},
        {"hello", false, "hello"},
        {", and more", true, ", and more"},
        {"\nline", true, "\nline"},
        {"\r\nline", true, "\r\nline"},
        {")", true, ")"},
        {"", true, ""},
        {"\u00A0x", true, "\u00A0x"},
        {"\"quote\"", true, " \"quote\""},
    };
    for (const auto& c : cases) EXPECT_EQ(maybePrependSpace(c.text, c.flag), c.want) << c.text;
}

TEST(ProcessTest, FillersStuttersAndCasing) {
    ProcessOptions opts = defaultOptions();
    const TextCase cases[] = {
        {"um so I I think, uh, we should", "So I think, we should"},
        {"uh the the report, um, is is done. so so good", "The report, is done. So good"},
        {"Hello , world !", "Hello, world!"},
        {"Hello,. world", "Hello. World"},
        {"um", ""},
        {"uh, um, ah", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(process(c.input, opts), c.want) << c.input;

    opts.Config.RemoveFillers = false;
    EXPECT_EQ(process("um so I I think", opts), "Um so I think");
}

TEST(ProcessTest, MidSentenceCasing) {
    ProcessOptions opts = defaultOptions();
    opts.MidSentence = true;
    opts.Config.Dictionary = {{"1", "", "Kubernetes", false}};
    const TextCase cases[] = {
        {"The report is done", "the report is done"},
        {"Monday works", "Monday works"},
        {"I think", "I think"},
        {"NASA said", "NASA said"},
        {"Kubernetes is down", "Kubernetes is down"},
        {"uh the the report, um, is is done. so so good", "the report, is done. So good"},
    };
    for (const auto& c : cases) EXPECT_EQ(process(c.input, opts), c.want) << c.input;

    // Without smart casing the flag has no effect.
    opts.Config.SmartMidSentenceCasing = false;
    EXPECT_EQ(process("The report is done", opts), "The report is done");
    EXPECT_EQ(process("Sure, The plan", opts), "Sure, The plan");
}

TEST(ProcessTest, CommaCapitalsApplyAtSentenceStartToo) {
    ProcessOptions opts = defaultOptions();
    EXPECT_EQ(process("sure, The plan works", opts), "Sure, the plan works");
    EXPECT_EQ(process("yes, Monday works", opts), "Yes, Monday works");
    EXPECT_EQ(process("sure, Bob", opts), "Sure, bob");
    opts.IsProperNoun = [](const std::string& w) { return w == "Bob"; };
    EXPECT_EQ(process("sure, Bob", opts), "Sure, Bob");
}

TEST(ProcessTest, FormattingThenMidSentenceCasing) {
    ProcessOptions opts = defaultOptions();
    opts.MidSentence = true;
    opts.NeedsLeadingSpace = true;
    EXPECT_EQ(process("The plan. new line next step", opts), " the plan.\nNext step");
    EXPECT_EQ(process("first point, new paragraph second point", opts), " first point\n\nSecond point");
    EXPECT_EQ(process("open tilde slash projects slash app", opts), " open ~/projects/app");
    // A dictation that is only a line break leaves nothing to insert.
    EXPECT_EQ(process("new line", opts), "");
}

TEST(ProcessTest, DictionaryProtectsCapitalsAndReplaces) {
    ProcessOptions opts = defaultOptions();
    opts.MidSentence = true;
    EXPECT_EQ(process("Grafana is up, Grafana too", opts), "grafana is up, grafana too");
    opts.Config.Dictionary = {{"1", "graphana", "Grafana Cloud", true}};
    EXPECT_EQ(process("Grafana is up, Grafana too", opts), "Grafana is up, Grafana too");
    EXPECT_EQ(process("graphana is up", opts), "Grafana Cloud is up");
    // A doubled dictionary word survives the stutter step and is then replaced.
    opts.Config.Dictionary = {{"1", "bye bye", "Bye-bye", false}};
    EXPECT_EQ(process("bye bye for now", opts), "Bye-bye for now");
}

TEST(ProcessTest, LeadingSpaceAndSnippets) {
    ProcessOptions opts = defaultOptions();
    opts.NeedsLeadingSpace = true;
    EXPECT_EQ(process("hello", opts), " Hello");

    opts.Config.Snippets = {{"1", "my address", "\n1 Main Street\nSpringfield "}};
    EXPECT_EQ(process("My address.", opts), "\n1 Main Street\nSpringfield ");
    opts.Config.Snippets = {{"1", "my address", "1 Main Street"}};
    EXPECT_EQ(process("my address!", opts), " 1 Main Street");
    EXPECT_EQ(process("my address please", opts), " My address please");

    opts.Config.SmartMidSentenceCasing = false;  // the leading space needs smart casing
    EXPECT_EQ(process("hello", opts), "Hello");
}

TEST(ProcessTest, PolishSeam) {
    struct Call {
        std::string text, key, beforeCursor;
        bool sentenceStart = false;
    };
    std::vector<Call> calls;
    ProcessOptions opts = defaultOptions();
    opts.Config.CleanupMode = "ai_polish";
    opts.AIKey = "sk-test";
    opts.Polish = [&calls](const base::ContextPtr&, const std::string& text, const std::string& key,
                           const std::string& before, bool sentenceStart, const config::Config&) {
        calls.push_back({text, key, before, sentenceStart});
        return "  polished " + text + "  ";
    };

    opts.NeedsLeadingSpace = true;
    opts.BeforeCursor = "We met";
    opts.MidSentence = true;
    EXPECT_EQ(process("Yesterday we met", opts), " polished yesterday we met");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "yesterday we met");
    EXPECT_EQ(calls[0].key, "sk-test");
    EXPECT_EQ(calls[0].beforeCursor, "We met");
    EXPECT_FALSE(calls[0].sentenceStart);

    opts.MidSentence = false;
    opts.BeforeCursor = "Done.";
    process("next", opts);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].beforeCursor, "Done.");
    EXPECT_TRUE(calls[1].sentenceStart);

    opts.BeforeCursor = " \n ";  // blank context counts as none
    process("next", opts);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].beforeCursor, "");
    EXPECT_TRUE(calls[2].sentenceStart);

    opts.Config.SmartMidSentenceCasing = false;
    opts.MidSentence = true;
    opts.BeforeCursor = "We met";
    process("next", opts);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].beforeCursor, "");
    EXPECT_TRUE(calls[3].sentenceStart);

    // A snippet ends the pipeline before polishing; other modes never polish.
    opts.Config.Snippets = {{"1", "sig", "Best regards"}};
    EXPECT_EQ(process("sig", opts), "Best regards");
    opts.Config.CleanupMode = "clean";
    EXPECT_EQ(process("hello", opts), "Hello");
    EXPECT_EQ(calls.size(), 4u);

    // Without a polisher the cleaned text is used.
    opts.Config.CleanupMode = "ai_polish";
    opts.Polish = nullptr;
    EXPECT_EQ(process("hello", opts), "Hello");
}

TEST(ProcessTest, ConcurrentCallsAgree) {
    ProcessOptions opts = defaultOptions();
    for (int i = 0; i < 20; ++i) {
        opts.Config.Dictionary.push_back(
            {std::to_string(i), "term" + std::to_string(i), "Term" + std::to_string(i), false});
    }
    const std::string raw = "um so term3 and term17 are are ready, The rest waits";
    const std::string want = process(raw, opts);
    EXPECT_EQ(want, "So Term3 and Term17 are ready, the rest waits");
    std::vector<std::string> results(4);
    {
        std::vector<std::jthread> workers;
        for (auto& result : results) {
            workers.emplace_back([&] {
                for (int i = 0; i < 50; ++i) result = process(raw, opts);
            });
        }
    }
    for (const auto& result : results) EXPECT_EQ(result, want);
}

TEST(EndsWithSentencePunctuationTest, Table) {
    struct Case {
        std::string text;
        bool want;
    } cases[] = {
        {"", true},
        {"Hello.", true},
        {"Hello", false},
        {"See e.g.", false},
        {"Ask Dr.", false},
        {"J.", false},
        {"3.", true},
        {"He said \"Stop.\"", true},
        {"He said “Stop.”", true},
        {"It's 'done!'", true},
        {"Wow!)", true},
        {"Hello\n", true},
        {"Hello\r\n  ", true},
        {"Intro\n-", true},
        {"Intro\n2.", true},
        {"Intro\n## ", true},
        {"Intro\n•", true},
        {"Hello. \t", true},
        {"Really?", true},
        {"Wait…", true},
        {"Note:", false},
        {"a, b,", false},
        {"Meet at 5 p.m.", false},
        {"in the U.S.", false},
        {"Think big.", true},
        {"café.", true},
        {"\"quoted\"", false},
        {")", true},
        {"(", false},
    };
    for (const auto& c : cases) EXPECT_EQ(EndsWithSentencePunctuation(c.text), c.want) << c.text;
}

TEST(AnalyzeCursorContextTest, Table) {
    struct Case {
        std::string text;
        CursorContext want;
    } cases[] = {
        {"Hello world", {true, true}}, {"Hello world ", {true, false}},
        {"Hello.", {false, true}},     {"Hello. ", {false, false}},
        {"(", {true, false}},          {"Line\n", {false, false}},
        {"", {false, false}},          {"  \t", {false, false}},
        {"path/", {true, false}},      {"user@", {true, false}},
        {"cost $", {true, false}},     {"word\u00A0", {true, false}},  // any white space
        {"Ask Dr.", {true, true}},
    };
    for (const auto& c : cases) {
        CursorContext got = AnalyzeCursorContext(c.text);
        EXPECT_EQ(got.MidSentence, c.want.MidSentence) << c.text;
        EXPECT_EQ(got.NeedsLeadingSpace, c.want.NeedsLeadingSpace) << c.text;
    }
}

}  // namespace
}  // namespace orvane::postprocess
