// The proper-noun test of the cleanup: two fixed word sets first, then the en_US
// Hunspell dictionary, which knows names only capitalized ("paris" is misspelled,
// "Paris" is not). There is no name tagger on this desktop.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class Hunspell;

namespace orvane::platform::desktop {

// The word with every character that is not a letter, mark or digit trimmed from
// both ends.
std::string TrimToToken(std::string_view word);

// Thread-safe; every test is serialized process-wide by the object's lock.
class ProperNouns {
public:
    // Loads en_US from dictionaryDir (its .aff and .dic); without them only the word
    // sets answer.
    explicit ProperNouns(const std::string& dictionaryDir = "/usr/share/hunspell");
    ~ProperNouns();

    bool IsProperNoun(std::string_view word);

private:
    std::mutex mu_;
    std::unique_ptr<Hunspell> speller_;
};

}  // namespace orvane::platform::desktop
