#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "models/internal.h"
#include "models/manager.h"

namespace orvane::models {

namespace {

std::string envTrimmed(const char* name) {
    const char* value = std::getenv(name);
    return base::TrimSpace(value ? value : "");
}

std::string homeOrEmpty() {
    auto home = base::HomeDir();
    return home ? *home : std::string();
}

// Folders shipped with the program: the override, then folders next to the executable
// (an application bundle's resources, an installed share folder, a plain folder).
std::vector<std::string> shippedDirs() {
    std::vector<std::string> dirs;
    if (std::string override_dir = envTrimmed("ORVANE_BUNDLED_MODELS_DIR"); !override_dir.empty())
        dirs.push_back(override_dir);
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) {
        const std::string exe_dir = exe.parent_path().string();
        for (const char* sub : {"../Resources/models", "../share/orvane/models", "models"})
            dirs.push_back(base::JoinPath(exe_dir, sub));
    }
    return dirs;
}

// Other programs' folders: the ones named by ORVANE_MODELS_DIRS, then the defaults
// unless they are switched off.
std::vector<std::string> sharedDirs() {
    std::vector<std::string> dirs;
    std::string listed = envTrimmed("ORVANE_MODELS_DIRS");
    size_t start = 0;
    while (!listed.empty() && start <= listed.size()) {
        size_t colon = std::min(listed.find(':', start), listed.size());
        if (std::string dir = expandDirPath(std::string_view(listed).substr(start, colon - start)); !dir.empty())
            dirs.push_back(std::move(dir));
        start = colon + 1;
    }
    if (envTrimmed("ORVANE_DISABLE_SHARED_MODELS") != "1") {
        auto defaults = DefaultSharedModelDirs();
        dirs.insert(dirs.end(), defaults.begin(), defaults.end());
    }
    return dirs;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Manager::Manager(std::string dir, ProgressCallback progress, ManagerOptions options)
    : dir_(std::move(dir)),
      catalogue_(options.Catalogue.empty() ? Catalogue() : std::move(options.Catalogue)),
      progress_(std::move(progress)),
      maxRetries_(options.MaxRetries > 0 ? options.MaxRetries : 5),
      retryBaseDelay_(options.RetryBaseDelay.count() > 0 ? options.RetryBaseDelay : std::chrono::milliseconds(500)),
      idleTimeout_(options.IdleTimeout.count() > 0 ? options.IdleTimeout : std::chrono::seconds(25)),
      pause_(options.Pause ? std::move(options.Pause)
                           : PauseFunc([](const base::ContextPtr& ctx, std::chrono::nanoseconds pause) {
                                 return ctx->WaitFor(pause);
                             })),
      bundledDirs_(shippedDirs()),
      sharedDirs_(sharedDirs()) {}

std::unique_ptr<Manager> NewManager(std::string dir, ProgressCallback progress, ManagerOptions options) {
    return std::make_unique<Manager>(std::move(dir), std::move(progress), std::move(options));
}

void Manager::SetExtraDirs(const std::vector<std::string>& dirs) {
    auto normalised = base::ExpandFolders(dirs, homeOrEmpty());
    std::lock_guard lock(mu_);
    extraDirs_ = std::move(normalised);
}

const Spec* Manager::find(std::string_view id) const {
    for (const auto& spec : catalogue_)
        if (spec.ID == id) return &spec;
    return nullptr;
}

std::string Manager::userPath(const Spec& spec) const {
    return base::JoinPath(dir_, spec.ID);
}

std::string Manager::partialPath(const Spec& spec) const {
    return userPath(spec) + ".part";
}

bool Manager::hasUserCopy(const Spec& spec) const {
    return validModelFile(userPath(spec), spec);
}

std::optional<std::string> Manager::bundledPath(const Spec& spec) const {
    std::vector<std::string> dirs;
    {
        std::lock_guard lock(mu_);
        dirs = bundledDirs_;
    }
    for (const auto& dir : dirs) {
        if (dir.empty()) continue;
        std::string path = base::JoinPath(dir, spec.ID);
        if (validModelFile(path, spec)) return path;
    }
    return std::nullopt;
}

std::vector<std::string> Manager::orderedExternalDirs() const {
    std::string user;
    std::vector<std::string> shipped, extra, shared;
    {
        std::lock_guard lock(mu_);
        user = dir_;
        shipped = bundledDirs_;
        extra = extraDirs_;
        shared = sharedDirs_;
    }
    std::set<std::string> excluded;
    if (std::string cleaned = base::CleanPath(user); !user.empty() && cleaned != ".") excluded.insert(cleaned);
    for (const auto& dir : shipped)
        if (std::string expanded = expandDirPath(dir); !expanded.empty()) excluded.insert(expanded);

    std::vector<std::string> ordered;
    std::set<std::string> taken;
    for (const auto* list : {&extra, &shared}) {
        for (const auto& dir : *list) {
            std::string expanded = expandDirPath(dir);
            if (expanded.empty() || excluded.contains(expanded) || !taken.insert(expanded).second) continue;
            ordered.push_back(std::move(expanded));
        }
    }
    return ordered;
}

Manager::ExternalTable Manager::scanExternalDirs() const {
    ExternalTable table;
    const auto dirs = orderedExternalDirs();
    if (dirs.empty()) return table;
    std::map<int64_t, const Spec*> by_size;
    for (const auto& spec : catalogue_)
        if (spec.SizeBytes > 0) by_size.emplace(spec.SizeBytes, &spec);

    for (const auto& dir : dirs) {
        std::vector<std::string> names;
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) names.push_back(it->path().filename());
        }
        if (ec) continue;  // an unreadable folder counts as empty
        std::sort(names.begin(), names.end());
        const std::string label = sourceLabelForDir(dir);

        std::vector<std::string> by_size_candidates;
        for (const auto& name : names) {
            const std::string path = base::JoinPath(dir, name);
            if (const Spec* spec = find(name);
                spec && !table.contains(spec->ID) && validModelFile(path, *spec) && hasGGMLMagic(path)) {
                table.emplace(spec->ID, ExternalMatch{path, label});
                continue;
            }
            if (lowerASCII(name).ends_with(".bin")) by_size_candidates.push_back(path);
        }
        // A copy of a published file under another name is known by its exact size.
        for (const auto& path : by_size_candidates) {
            auto match = by_size.find(regularFileSize(path));
            if (match == by_size.end() || table.contains(match->second->ID) || !hasGGMLMagic(path)) continue;
            table.emplace(match->second->ID, ExternalMatch{path, label});
        }
    }
    return table;
}

std::optional<Manager::ExternalMatch> Manager::externalPath(const Spec& spec) const {
    for (const auto& dir : orderedExternalDirs()) {
        std::string path = base::JoinPath(dir, spec.ID);
        if (validModelFile(path, spec) && hasGGMLMagic(path)) return ExternalMatch{path, sourceLabelForDir(dir)};
    }
    auto table = scanExternalDirs();
    if (auto it = table.find(spec.ID); it != table.end()) return it->second;
    return std::nullopt;
}

bool Manager::IsInstalled(std::string_view id) const {
    const Spec* spec = find(id);
    if (!spec) return false;
    return hasUserCopy(*spec) || bundledPath(*spec) || externalPath(*spec);
}

std::string Manager::ModelPath(std::string_view id) const {
    const Spec* spec = find(id);
    if (spec && !hasUserCopy(*spec)) {
        if (auto shipped = bundledPath(*spec)) return *shipped;
        if (auto external = externalPath(*spec)) return external->Path;
    }
    return base::JoinPath(dir_, id);
}

std::optional<std::string> Manager::bestInstalled(const std::vector<std::string>& order, bool multilingual_only) const {
    const auto external = scanExternalDirs();
    auto installed = [&](const Spec& spec) {
        return hasUserCopy(spec) || bundledPath(spec) || external.contains(spec.ID);
    };
    for (const auto& id : order)
        if (const Spec* spec = find(id); spec && installed(*spec)) return spec->ID;
    for (const auto& spec : catalogue_)
        if ((!multilingual_only || spec.Multilingual) && installed(spec)) return spec.ID;
    return std::nullopt;
}

std::optional<std::string> Manager::BestInstalledAny() const {
    return bestInstalled(GeneralPreferenceOrder(), false);
}

std::optional<std::string> Manager::BestInstalledMultilingual() const {
    return bestInstalled(MultilingualPreferenceOrder(), true);
}

std::vector<Status> Manager::List(std::string_view active_id) const {
    std::map<std::string, ProgressEvent, std::less<>> events;
    {
        std::lock_guard lock(mu_);
        events = events_;
    }
    const auto external = scanExternalDirs();
    std::vector<Status> rows;
    rows.reserve(catalogue_.size());
    for (const auto& spec : catalogue_) {
        Status row;
        row.Spec = spec;
        const bool user = hasUserCopy(spec);
        const auto shipped = bundledPath(spec);
        const auto match = external.find(spec.ID);
        const bool shared = match != external.end();
        row.Installed = user || shipped || shared;
        row.Bundled = !user && shipped;
        row.External = !user && !shipped && shared;
        row.Active = spec.ID == active_id;
        row.TotalBytes = spec.SizeBytes;
        if (user) {
            row.LocalPath = userPath(spec);
        } else if (shipped) {
            row.LocalPath = *shipped;
        } else if (shared) {
            row.LocalPath = match->second.Path;
            row.SourceLabel = match->second.SourceLabel;
        }

        const auto event = events.find(spec.ID);
        if (event != events.end() && !event->second.Done) {
            row.Downloading = true;
            row.Progress = event->second.Progress;
            row.Downloaded = event->second.Downloaded;
            row.Error = event->second.Error;
            if (event->second.TotalBytes > 0) row.TotalBytes = event->second.TotalBytes;
        } else if (!row.Installed) {
            // A partial file left by a cancelled or failed download is a paused download.
            if (int64_t size = regularFileSize(partialPath(spec)); size > 0) {
                row.PartialBytes = size;
                if (spec.SizeBytes > 0)
                    row.Progress = static_cast<int>(std::clamp<int64_t>(size * 100 / spec.SizeBytes, 1, 99));
            }
            // Why the last download failed stays in view until the next one starts.
            if (event != events.end()) {
                row.Failure = describeDownloadFailure(event->second.Error);
                if (!row.Failure.empty()) row.Error = event->second.Error;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

base::Expected<void> Manager::Delete(std::string_view id) {
    const Spec* spec = find(id);
    if (!spec) return base::Fail(base::Sprintf("unknown model %s", quoteText(id).c_str()));
    CancelDownload(spec->ID);
    // The worker still holds the partial file open until it notices the cancel.
    const std::string wanted = spec->ID;
    joinWorkers([&](const Worker& worker) { return worker.ID == wanted; });

    const std::string user = userPath(*spec);
    const std::string partial = partialPath(*spec);
    if (!pathExists(user) && !pathExists(partial)) {
        if (bundledPath(*spec)) return base::Fail("bundled model cannot be deleted");
        if (externalPath(*spec)) return base::Fail("shared external model cannot be deleted from Orvane");
    }
    for (const auto& path : {partial, user}) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) return base::Fail(base::OSError("remove", path, ec.value()));
    }
    return base::Ok();
}

nlohmann::ordered_json ToJSON(const Status& status) {
    nlohmann::ordered_json out;
    out["spec"] = ToJSON(status.Spec);
    out["installed"] = status.Installed;
    if (status.Bundled) out["bundled"] = true;
    if (status.External) out["external"] = true;
    if (!status.SourceLabel.empty()) out["source_label"] = status.SourceLabel;
    out["active"] = status.Active;
    out["downloading"] = status.Downloading;
    out["progress"] = status.Progress;
    out["downloaded"] = status.Downloaded;
    if (status.PartialBytes != 0) out["partial_bytes"] = status.PartialBytes;
    out["total_bytes"] = status.TotalBytes;
    if (!status.Error.empty()) out["error"] = status.Error;
    if (!status.Failure.empty()) out["failure"] = status.Failure;
    if (!status.LocalPath.empty()) out["local_path"] = status.LocalPath;
    return out;
}

nlohmann::ordered_json ToJSON(const ProgressEvent& event) {
    nlohmann::ordered_json out;
    out["model_id"] = event.ModelID;
    out["progress"] = event.Progress;
    out["downloaded"] = event.Downloaded;
    out["total_bytes"] = event.TotalBytes;
    out["done"] = event.Done;
    if (!event.Error.empty()) out["error"] = event.Error;
    return out;
}

}  // namespace orvane::models
