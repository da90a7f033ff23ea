// The program's API keys: kept in the desktop keychain (the Secret Service), with
// secrets.json in the data folder as the fallback. When ORVANE_DATA_DIR is set the
// file alone is used. No state besides one process-wide lock over the file: every
// call reaches the keychain or the file, so changes by other processes show at once.
#pragma once

#include <string>

#include "base/error.h"

namespace orvane::secrets {

// Keychain items carry this service name and the account name.
inline constexpr const char* kService = "org.brenwick.orvane";
inline constexpr const char* kCloudAPIKey = "cloud_api_key";
inline constexpr const char* kAIAPIKey = "ai_api_key";

// Any thread may call these. Keychain failures are never reported: a refused store
// lands in the file, a failed read falls back to the file, a failed removal is
// ignored. Errors come from the file only (data folder lookup, folder creation,
// reading, decoding, writing, renaming) and never contain a secret value.

// Stores value for account; an empty value deletes the account. In keychain mode
// a stored value leaves no copy in the file.
base::Expected<void> Set(const std::string& account, const std::string& value);

// The value for account, or "" when none is stored. A keychain value comes back
// trimmed of surrounding white space.
base::Expected<std::string> Get(const std::string& account);

// Where a stored value is kept, so that the user can be told the truth about it.
enum class Place { kNowhere, kKeychain, kFile };

// Where the value for account is found: the keychain when it answers with a value
// (keychain mode only), else the file when it holds one, else kNowhere. Errors as Get's.
base::Expected<Place> Where(const std::string& account);

// The fallback file: secrets.json in the data folder.
base::Expected<std::string> FilePath();

// Removes account from the keychain and from the file; the file is written even
// when it held nothing (it then holds an empty object).
base::Expected<void> Delete(const std::string& account);

}  // namespace orvane::secrets
