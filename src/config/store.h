// The settings store: the current settings record in memory and in settings.json.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace orvane::config {

// What Update leaves in force: the record now current and, when the write failed,
// the write error (the record is then the one from before the update).
struct UpdateResult {
    Config config;
    std::optional<base::Error> error;
};

// Owns the current Config and hands out copies only. Any thread may call it: Get
// reads under a shared lock; Load and Update hold the lock exclusively, Update for
// the whole change including the file write, so readers never see a record that
// is not on disk. Errors are the file layer's texts, or the decoder's prefixed by
// "decode <path>: ".
class Store {
public:
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Rereads the file (called once by NewStore). A missing file gives the defaults
    // and creates nothing; a read or decode error is returned and the record stays.
    base::Expected<void> Load();

    // A complete copy of the current record.
    Config Get() const;

    // Hands a copy of the current record to mutator, validates the result and writes
    // it; only a successful write makes it current. The mutator runs under the
    // store's lock and must not call back into the store.
    UpdateResult Update(const std::function<void(Config&)>& mutator);

private:
    explicit Store(std::string path);
    friend base::Expected<std::unique_ptr<Store>> NewStore(const std::string& path);

    const std::string path_;
    mutable std::shared_mutex mu_;
    Config current_;
};

// Opens the store for path, or for SettingsPath() when path is empty, and loads it.
// Fails with the path lookup's or Load's error; a bad file is left untouched.
base::Expected<std::unique_ptr<Store>> NewStore(const std::string& path);

}  // namespace orvane::config
