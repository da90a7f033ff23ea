#include "secrets/secrets.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_file.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "config/config.h"
#include "secrets/keychain.h"

namespace orvane::secrets {

namespace {

using Json = nlohmann::json;
using Secrets = std::map<std::string, std::string>;

// Serialises every read and write of the file within the process, so that
// concurrent read-modify-write cycles do not lose each other's accounts.
std::mutex& fileMutex() {
    static std::mutex mu;
    return mu;
}

// File-only mode when ORVANE_DATA_DIR is non-empty (taken as it is, untrimmed).
bool keychainMode() {
    const char* dir = std::getenv("ORVANE_DATA_DIR");
    return dir == nullptr || *dir == '\0';
}

base::Expected<std::string> fallbackPath() {
    auto dir = config::AppDataDir();
    if (!dir) return dir;
    return base::JoinPath(*dir, "secrets.json");
}

// Decodes the file's bytes. Everything decodable lands in out even when an error
// is returned, so that a rewrite keeps it. Error texts name positions and account
// names only: the parser's own messages quote the input, which holds secrets.
base::Expected<void> decode(const std::string& path, const std::string& bytes, Secrets& out) {
    Json value;
    try {
        value = Json::parse(bytes);
    } catch (const Json::parse_error& e) {
        return base::Fail(base::Errorf("decode %s: invalid JSON at byte %zu", path.c_str(), e.byte));
    } catch (const Json::exception&) {
        // A number beyond what a double holds; the parser's message would quote it.
        return base::Fail(base::Errorf("decode %s: invalid JSON: a number is out of range", path.c_str()));
    }
    if (value.is_null()) return base::Ok();
    if (!value.is_object()) return base::Fail(base::Errorf("decode %s: not a JSON object", path.c_str()));
    std::optional<std::string> wrongType;
    for (const auto& [account, v] : value.items()) {
        if (v.is_string()) {
            if (!v.get_ref<const std::string&>().empty()) out[account] = v.get<std::string>();
        } else if (!v.is_null() && !wrongType) {
            wrongType = account;
        }
    }
    if (wrongType)
        return base::Fail(base::Errorf("decode %s: value of \"%s\" is not a string", path.c_str(), wrongType->c_str()));
    return base::Ok();
}

// Sets account to value in the file, or removes it when value is empty.
base::Expected<void> saveFallback(const std::string& account, const std::string& value) {
    auto path = fallbackPath();
    if (!path) return base::Fail(path.error());
    std::lock_guard lock(fileMutex());
    Secrets secrets;
    // An unreadable or malformed file is replaced by what could be decoded from it.
    if (auto read = base::readFileIfExists(*path); read && read->found) (void)decode(*path, read->bytes, secrets);
    if (value.empty()) {
        secrets.erase(account);
    } else {
        secrets[account] = value;
    }
    const Json encoded(secrets);
    return base::writeFileAtomic(*path, encoded.dump(-1, ' ', false, Json::error_handler_t::replace));
}

base::Expected<std::string> getFallback(const std::string& account) {
    auto path = fallbackPath();
    if (!path) return base::Fail(path.error());
    std::lock_guard lock(fileMutex());
    auto read = base::readFileIfExists(*path);
    if (!read) return base::Fail(read.error());
    if (!read->found) return std::string();
    Secrets secrets;
    if (auto r = decode(*path, read->bytes, secrets); !r) return base::Fail(r.error());
    auto it = secrets.find(account);
    return it == secrets.end() ? std::string() : it->second;
}

}  // namespace

base::Expected<void> Set(const std::string& account, const std::string& value) {
    if (keychainMode()) {
        if (value.empty()) return Delete(account);
        if (keychain::store(account, value)) {
            // A copy kept from a time the keychain refused would come back, stale,
            // whenever the keychain fails to answer.
            (void)saveFallback(account, "");
            return base::Ok();
        }
    }
    return saveFallback(account, value);
}

base::Expected<std::string> Get(const std::string& account) {
    if (keychainMode()) {
        if (auto value = keychain::read(account)) return base::TrimSpace(*value);
    }
    return getFallback(account);
}

base::Expected<Place> Where(const std::string& account) {
    if (keychainMode()) {
        if (auto value = keychain::read(account); value && !base::TrimSpace(*value).empty()) return Place::kKeychain;
    }
    auto value = getFallback(account);
    if (!value) return base::Fail(value.error());
    return value->empty() ? Place::kNowhere : Place::kFile;
}

base::Expected<std::string> FilePath() {
    return fallbackPath();
}

base::Expected<void> Delete(const std::string& account) {
    if (keychainMode()) keychain::remove(account);
    return saveFallback(account, "");
}

}  // namespace orvane::secrets
