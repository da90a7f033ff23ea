#include "config/store.h"

#include <mutex>

#include "base/json_file.h"
#include "config/codec.h"

namespace orvane::config {

Store::Store(std::string path) : path_(std::move(path)), current_(Default()) {}

base::Expected<std::unique_ptr<Store>> NewStore(const std::string& path) {
    std::string file = path;
    if (file.empty()) {
        auto settings = SettingsPath();
        if (!settings) return base::Fail(settings.error());
        file = *settings;
    }
    std::unique_ptr<Store> store(new Store(std::move(file)));
    if (auto r = store->Load(); !r) return base::Fail(r.error());
    return store;
}

base::Expected<void> Store::Load() {
    std::unique_lock lock(mu_);
    auto read = base::readFileIfExists(path_);
    if (!read) return base::Fail(read.error());
    if (!read->found) {
        current_ = Default();
        current_.Validate();
        return base::Ok();
    }
    auto decoded = DecodeJSON(read->bytes);
    if (!decoded) return base::Fail(base::Errorf("decode %s: %s", path_.c_str(), decoded.error().Message().c_str()));
    decoded->Validate();
    current_ = std::move(*decoded);
    return base::Ok();
}

Config Store::Get() const {
    std::shared_lock lock(mu_);
    return current_;
}

UpdateResult Store::Update(const std::function<void(Config&)>& mutator) {
    std::unique_lock lock(mu_);
    Config next = current_;
    mutator(next);
    next.Validate();
    if (auto r = base::writeJSONAtomic(path_, EncodeJSON(next)); !r) return {current_, r.error()};
    current_ = std::move(next);
    return {current_, std::nullopt};
}

}  // namespace orvane::config
