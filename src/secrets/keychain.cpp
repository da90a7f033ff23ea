#include "secrets/keychain.h"

#include <memory>

#include <libsecret/secret.h>

#include "secrets/secrets.h"

namespace orvane::secrets::keychain {

namespace {

const SecretSchema* schema() {
    static const SecretSchema kSchema = [] {
        SecretSchema s{};
        s.name = kService;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &kSchema;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Wipes the password's memory before freeing it.
struct PasswordFree {
    void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

}  // namespace

bool store(const std::string& account, const std::string& value) {
    GError* raw = nullptr;
    const std::string label = std::string("Orvane: ") + account;
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &raw,
                                   "service", kService, "account", account.c_str(), nullptr);
    ErrorPtr error(raw);
    return ok && !error;
}

std::optional<std::string> read(const std::string& account) {
    GError* raw = nullptr;
    PasswordPtr password(
        secret_password_lookup_sync(schema(), nullptr, &raw, "service", kService, "account", account.c_str(), nullptr));
    ErrorPtr error(raw);
    if (error || !password) return std::nullopt;
    return std::string(password.get());
}

void remove(const std::string& account) {
    GError* raw = nullptr;
    secret_password_clear_sync(schema(), nullptr, &raw, "service", kService, "account", account.c_str(), nullptr);
    ErrorPtr error(raw);
}

}  // namespace orvane::secrets::keychain
