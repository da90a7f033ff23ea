// The settings file as the program finds it on disk: any bytes in settings.json.
// Loading either fails with an error and leaves the file as it was, or yields a
// repaired record that survives writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "config/codec.h"
#include "config/config.h"
#include "config/store.h"
#include "support/fuzz_check.h"
#include "support/temp_dir.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testing::TempDir dir(std::filesystem::current_path() / "settings_fuzz-files");
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string path = (dir / "settings.json").string();
    testing::WriteFile(path, bytes);

    auto store = config::NewStore(path);
    if (!store) {
        FUZZ_CHECK(!store.error().Message().empty());
        FUZZ_CHECK(testing::ReadFile(path) == bytes);
        FUZZ_CHECK(!config::DecodeJSON(bytes).has_value() || store.error().Message().starts_with("decode "));
        return 0;
    }
    const config::Config loaded = (*store)->Get();

    // The loaded record is already repaired, and repairing is stable.
    config::Config again = loaded;
    again.Validate();
    FUZZ_CHECK(again == loaded);
    FUZZ_CHECK(config::NormalizeModelSearchDirs(loaded.ModelSearchDirs) == loaded.ModelSearchDirs);
    FUZZ_CHECK(!config::LanguageShortCode(loaded.Language).empty());

    // Its JSON form decodes to the same record...
    auto decoded = config::DecodeJSON(config::EncodeJSON(loaded).dump());
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(*decoded == loaded);

    // ...and so does the file the store writes, read by a new store.
    config::UpdateResult written = (*store)->Update([](config::Config&) {});
    FUZZ_CHECK(!written.error);
    FUZZ_CHECK(written.config == loaded);
    auto reopened = config::NewStore(path);
    FUZZ_CHECK(reopened.has_value());
    FUZZ_CHECK((*reopened)->Get() == loaded);
    return 0;
}
