// The three keychain operations the secret store needs, over libsecret: items of
// the schema "org.brenwick.orvane" matched by the attributes service and account,
// in the default collection. Callable from any thread; each call blocks on D-Bus.
#pragma once

#include <optional>
#include <string>

namespace orvane::secrets::keychain {

// Adds the item or replaces the value of an existing one; false on any failure.
bool store(const std::string& account, const std::string& value);

// The item's value; nothing when there is no item or the keychain fails.
std::optional<std::string> read(const std::string& account);

// Removes the item; the outcome is of no use to the caller.
void remove(const std::string& account);

}  // namespace orvane::secrets::keychain
