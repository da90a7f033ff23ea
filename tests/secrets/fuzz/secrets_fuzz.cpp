// The secrets file as the program finds it on disk: any bytes in secrets.json,
// read in file-only mode (ORVANE_DATA_DIR set). A bad file gives an error that names
// no secret and is left alone by reading; saving a key keeps every account that
// could be read and makes the new value readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "secrets/secrets.h"
#include "support/fuzz_check.h"
#include "support/temp_dir.h"

using namespace orvane;

namespace {

testing::TempDir* dataDir = nullptr;

// The four error texts of a bad file; none quotes a value.
bool namesNoSecret(const std::string& message, const std::string& path) {
    const std::string prefix = "decode " + path + ": ";
    if (!message.starts_with(prefix)) return false;
    const std::string rest = message.substr(prefix.size());
    return rest.starts_with("invalid JSON at byte ") || rest == "invalid JSON: a number is out of range" ||
           rest == "not a JSON object" || (rest.starts_with("value of \"") && rest.ends_with("\" is not a string"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dataDir = new testing::TempDir(std::filesystem::current_path() / "secrets_fuzz-files");
    ::setenv("ORVANE_DATA_DIR", dataDir->path().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string path = (dataDir->path() / "secrets.json").string();
    testing::WriteFile(path, bytes);

    auto cloud = secrets::Get(secrets::kCloudAPIKey);
    if (!cloud) FUZZ_CHECK(namesNoSecret(cloud.error().Message(), path));
    FUZZ_CHECK(testing::ReadFile(path) == bytes);

    // Saving the other key replaces a bad file with what could be read from it.
    FUZZ_CHECK(secrets::Set(secrets::kAIAPIKey, "fuzz-key").has_value());
    auto ai = secrets::Get(secrets::kAIAPIKey);
    FUZZ_CHECK(ai.has_value() && *ai == "fuzz-key");
    auto cloudAfter = secrets::Get(secrets::kCloudAPIKey);
    FUZZ_CHECK(cloudAfter.has_value());
    if (cloud) FUZZ_CHECK(*cloudAfter == *cloud);

    FUZZ_CHECK(secrets::Delete(secrets::kAIAPIKey).has_value());
    ai = secrets::Get(secrets::kAIAPIKey);
    FUZZ_CHECK(ai.has_value() && ai->empty());
    return 0;
}
