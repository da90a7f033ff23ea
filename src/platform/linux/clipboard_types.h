// The clipboard types insertion reads and offers, the same on every clipboard of
// the Wayland back end and the portals: one type of each family the owner offers
// (text, rich text, an image, a file list) is read, as an owner that encodes on
// demand takes its time for every type, and a text comes back under every text type.
#pragma once

#include <string>
#include <vector>

namespace orvane::platform::desktop {

// Every name under which applications ask for text, most to least preferred.
extern const std::vector<std::string> kTextTypes;
// The type that keeps an offer out of clipboard histories, and its value.
inline constexpr const char* kSecretHintType = "x-kde-passwordManagerHint";
inline constexpr const char* kSecretHintValue = "secret";

bool IsTextType(const std::string& type);

// The types read of an offer, one per family, in the families' order.
std::vector<std::string> SnapshotTypes(const std::vector<std::string>& offered);

// The types a read type is offered under again: every text type for a text.
std::vector<std::string> RestoreTypes(const std::string& read);

}  // namespace orvane::platform::desktop
