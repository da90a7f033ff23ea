// The proper-noun test of the cleanup: two fixed word sets first, then the en_US
// Hunspell dictionary, which knows names only capitalized ("paris" is misspelled,
// "Paris" is not). There is no name tagger on this desktop.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class Hunspell;

namespace orvane::platform::desktop {

// The word with every character that is not a letter, mark or digit trimmed from
// both ends.
std::string TrimToToken(std::string_view word);

// Thread-safe; every dictionary look-up is serialized by the object's lock. The
// dictionary (some 8 MB, a tenth of a second to read) is loaded on a worker at the
// first Prepare, or by the first test that needs it; without its .aff and .dic
// only the word sets answer. The destructor waits for a load in progress.
class ProperNouns {
public:
    // en_US from dictionaryDir.
    explicit ProperNouns(std::string dictionaryDir = "/usr/share/hunspell");
    ~ProperNouns();

    // Starts loading the dictionary, so that a test soon after finds it ready.
    void Prepare();
    bool IsProperNoun(std::string_view word);

private:
    const std::string dictionaryDir_;
    std::mutex mu_;
    std::condition_variable loaded_;
    bool loading_ = false;
    bool ready_ = false;
    std::unique_ptr<Hunspell> speller_;
    std::jthread loader_;  // last: joined before the rest goes
};

}  // namespace orvane::platform::desktop
