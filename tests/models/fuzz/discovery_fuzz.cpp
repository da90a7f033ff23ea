// Model folders as the program finds them: files of any name, size and first
// bytes, links (dangling ones too) and sub-folders, in the user's models folder, a
// shipped folder and two folders named in the settings; plus any text where the
// settings or the environment name a folder. The model list, the installed checks,
// the best-model picks and the paths the engine loads from must agree with each
// other, and deleting a model never touches a file outside the user's folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "models/catalogue.h"
#include "models/internal.h"
#include "models/manager.h"
#include "support/fuzz_check.h"
#include "support/temp_dir.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

testing::TempDir* root = nullptr;

const char* const kMagics[] = {"lmgg", "ggml", "ggmf", "ggjt", "GGML", "lmg"};

// The program's catalogue with every size cut by 10,000 (they stay distinct), so
// that the files made for each input are small; the rules do not depend on scale.
const std::vector<models::Spec>& catalogue() {
    static const std::vector<models::Spec> scaled = [] {
        std::vector<models::Spec> specs = models::Catalogue();
        for (models::Spec& spec : specs) spec.SizeBytes /= 10'000;
        return specs;
    }();
    return scaled;
}

// A file name from the input: no separators or NUL bytes, never "." or "..".
std::string fileName(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return catalogue()[in.ConsumeIntegralInRange<size_t>(0, catalogue().size() - 1)].ID;
    std::string name = in.ConsumeRandomLengthString(40);
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "x.bin";
    return name;
}

int64_t fileSize(FuzzedDataProvider& in) {
    const int64_t catalogued = catalogue()[in.ConsumeIntegralInRange<size_t>(0, catalogue().size() - 1)].SizeBytes;
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            return catalogued;
        case 1:
            return catalogued / 2;
        case 2:
            return catalogued / 2 - 1;
        case 3:
            return catalogued + in.ConsumeIntegralInRange<int64_t>(-2, 2);
        default:
            return in.ConsumeIntegralInRange<int64_t>(0, 64);
    }
}

// A file of the size with the chosen first bytes.
void makeFile(const fs::path& path, int64_t size, const std::string& head) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, head.data(), std::min<size_t>(head.size(), static_cast<size_t>(size)));
    (void)!::ftruncate(fd, size);
    ::close(fd);
}

// Every file under the folder, with its size, for the check that deletion spares them.
std::set<std::string> filesUnder(const fs::path& folder) {
    std::set<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink(ec) || it->is_regular_file(ec)) files.insert(it->path().string());
    }
    return files;
}

void checkPureHelpers(FuzzedDataProvider& in) {
    const std::string text = in.ConsumeRandomLengthString(80);
    FUZZ_CHECK(models::sourceLabelForDir(text).starts_with("Shared: "));
    const std::string expanded = models::expandDirPath(text);
    FUZZ_CHECK(expanded != ".");
    (void)models::IsMultilingual(text);
    const models::ContentRange range = models::parseContentRange(text);
    if (range.Valid) {
        FUZZ_CHECK((range.Start == -1 && range.End == -1) || (range.Start >= 0 && range.End >= range.Start));
        FUZZ_CHECK(range.Total >= -1);
    }
    if (auto count = models::parseByteCount(text)) FUZZ_CHECK(*count >= 0);
    const std::string quoted = models::quoteText(text);
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    root = new testing::TempDir(std::filesystem::current_path() / "discovery_fuzz-files");
    ::setenv("HOME", root->path().c_str(), 1);
    ::setenv("ORVANE_BUNDLED_MODELS_DIR", (root->path() / "shipped").c_str(), 1);
    ::setenv("ORVANE_DISABLE_SHARED_MODELS", "1", 1);
    ::unsetenv("ORVANE_MODELS_DIRS");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const fs::path base = root->path();
    const std::vector<fs::path> folders = {base / "user", base / "shipped", base / "extra1", base / "extra2"};
    std::error_code ec;
    for (const fs::path& folder : folders) {
        fs::remove_all(folder, ec);
        fs::create_directories(folder, ec);
    }

    std::vector<fs::path> made;
    const int entries = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < entries; ++i) {
        const fs::path path = folders[in.ConsumeIntegralInRange<size_t>(0, folders.size() - 1)] / fileName(in);
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0:
                fs::create_directories(path, ec);
                break;
            case 1:
                // A link to something made earlier, or to nothing.
                fs::create_symlink(
                    made.empty() ? base / "nowhere" : made[in.ConsumeIntegralInRange<size_t>(0, made.size() - 1)], path,
                    ec);
                break;
            default: {
                std::string head = kMagics[in.ConsumeIntegralInRange<size_t>(0, std::size(kMagics) - 1)];
                if (in.ConsumeBool()) head = in.ConsumeBytesAsString(4);
                makeFile(path, fileSize(in), head);
            }
        }
        made.push_back(path);
    }

    auto manager = models::NewManager(folders[0].string(), nullptr, {.Catalogue = catalogue()});
    std::vector<std::string> extra = {"~/extra1", (base / "extra2").string(), "~/extra1/", (base / "user").string()};
    if (in.ConsumeBool()) extra.push_back("~/" + in.ConsumeRandomLengthString(16));
    manager->SetExtraDirs(extra);

    const std::string active = fileName(in);
    const std::vector<models::Status> statuses = manager->List(active);
    FUZZ_CHECK(statuses.size() == catalogue().size());
    for (const models::Status& status : statuses) {
        const std::string& id = status.Spec.ID;
        FUZZ_CHECK(status.Active == (id == active));
        FUZZ_CHECK(status.Installed == manager->IsInstalled(id));
        FUZZ_CHECK(!(status.Bundled && status.External));
        FUZZ_CHECK(!status.Bundled || status.Installed);
        FUZZ_CHECK(!status.External || !status.SourceLabel.empty());
        FUZZ_CHECK(status.Progress >= 0 && status.Progress <= 100 && status.PartialBytes >= 0);
        if (status.Installed) {
            FUZZ_CHECK(manager->ModelPath(id) == status.LocalPath);
            FUZZ_CHECK(models::validModelFile(status.LocalPath, status.Spec));
        } else {
            FUZZ_CHECK(manager->ModelPath(id) == (folders[0] / id).string());
        }
    }
    if (auto best = manager->BestInstalledAny()) FUZZ_CHECK(manager->IsInstalled(*best));
    if (auto best = manager->BestInstalledMultilingual()) {
        FUZZ_CHECK(manager->IsInstalled(*best) && models::IsMultilingual(*best));
    }
    for (const std::string& dir : manager->orderedExternalDirs()) FUZZ_CHECK(dir != folders[0].string());

    // Deletion removes the user's copy and partial file and nothing else.
    std::set<std::string> others;
    for (size_t i = 1; i < folders.size(); ++i) others.merge(filesUnder(folders[i]));
    const std::string victim = fileName(in);
    const bool catalogued =
        std::ranges::any_of(catalogue(), [&](const models::Spec& spec) { return spec.ID == victim; });
    if (manager->Delete(victim).has_value() && catalogued) {
        FUZZ_CHECK(!fs::exists(fs::symlink_status(folders[0] / victim, ec)));
        FUZZ_CHECK(!fs::exists(fs::symlink_status(folders[0] / (victim + ".part"), ec)));
    }
    std::set<std::string> remaining;
    for (size_t i = 1; i < folders.size(); ++i) remaining.merge(filesUnder(folders[i]));
    FUZZ_CHECK(remaining == others);

    checkPureHelpers(in);
    return 0;
}
