// The model manager: answers where a usable file of each catalogue model lies (the
// user's models folder, folders shipped with the program, folders named in the
// settings and other programs' model folders, which are read and never written),
// lists the models with their download state, deletes the user's copies, and runs
// resumable, verified downloads into the user's models folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/catalogue.h"

namespace orvane::models {

// One row of the model list.
struct Status {
    models::Spec Spec;
    bool Installed = false;
    bool Bundled = false;   // the copy in use was shipped with the program
    bool External = false;  // the copy in use lies in another program's folder
    std::string SourceLabel;
    bool Active = false;
    bool Downloading = false;
    int Progress = 0;  // percent
    int64_t Downloaded = 0;
    int64_t PartialBytes = 0;  // size of a paused download's partial file
    int64_t TotalBytes = 0;
    // Why the last download failed (a cancel is no failure), until the next one starts:
    // the error text, and the same in words a user understands.
    std::string Error;
    std::string Failure;
    std::string LocalPath;

    bool operator==(const Status&) const = default;
};

// A download's progress; the last one of a download has Done set, with Error on failure.
struct ProgressEvent {
    std::string ModelID;
    int Progress = 0;        // percent, 0..100; only the final event of a success shows 100
    int64_t Downloaded = 0;  // bytes present in the file so far
    int64_t TotalBytes = 0;  // expected size of the whole file; 0 or less when unknown
    bool Done = false;
    std::string Error;

    bool operator==(const ProgressEvent&) const = default;
};

// JSON forms, keys in field order; empty optional fields are left out.
nlohmann::ordered_json ToJSON(const Status& status);
nlohmann::ordered_json ToJSON(const ProgressEvent& event);

// Called outside the manager's lock: the first event of a download on the thread of
// StartDownload, every later one on that download's worker. Must not block for long.
using ProgressCallback = std::function<void(const ProgressEvent&)>;

// Waits for a pause between download attempts; returns true when the context ended first.
using PauseFunc = std::function<bool(const base::ContextPtr&, std::chrono::nanoseconds)>;

// Settings of a manager; the defaults are the program's. Values of zero or less mean
// the default.
struct ManagerOptions {
    std::vector<Spec> Catalogue;  // empty: the program's catalogue
    int MaxRetries = 5;           // failures in a row without data before a download gives up
    std::chrono::nanoseconds RetryBaseDelay = std::chrono::milliseconds(500);
    std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(25);  // longest wait for the next data
    PauseFunc Pause;                                                  // empty: waits on the context
};

class ModelImport;

// Thread safety: every method may be called from any thread. The lock guards only
// the folder lists and the download tables, never file or network work, so discovery
// and downloads run in parallel. Each download runs on a worker owned by the manager;
// the destructor cancels the running downloads and joins every worker, so it must not
// run inside a progress callback.
//
// Error texts: "unknown model %q", "download already in progress", "bundled model
// cannot be deleted", "shared external model cannot be deleted from Orvane"; a failed
// download ends with one of "context canceled", "download exceeded maximum resume
// attempts", "SHA-256 mismatch: got %s want %s", "download HTTP %d", "download HTTP
// 416 at offset %d", "unexpected Content-Range %q for offset %d", "truncated transfer:
// got %d of %d bytes", "download response stall timeout", "download read stall
// timeout", "stopped after 10 redirects", "download of %d bytes differs from the
// published size of %d bytes", "download exceeds the published size of %d bytes", or
// an HTTP or file-system error (a failed write removes the partial file).
class Manager {
public:
    // Reads ORVANE_BUNDLED_MODELS_DIR, ORVANE_MODELS_DIRS and
    // ORVANE_DISABLE_SHARED_MODELS once, here.
    Manager(std::string dir, ProgressCallback progress, ManagerOptions options);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The user's models folder, where downloads land.
    const std::string& Dir() const { return dir_; }

    // Replaces the folders named in the settings (expanded, duplicates dropped).
    void SetExtraDirs(const std::vector<std::string>& dirs);

    // Whether a usable file of a catalogue model exists anywhere.
    bool IsInstalled(std::string_view id) const;
    // The file the engine loads: the user's copy, else a shipped copy, else a shared
    // one; the user-folder path when there is none (or for IDs outside the catalogue).
    std::string ModelPath(std::string_view id) const;
    // The preferred installed model, any language / multilingual only.
    std::optional<std::string> BestInstalledAny() const;
    std::optional<std::string> BestInstalledMultilingual() const;
    // One row per catalogue entry, in catalogue order, with running and paused downloads.
    std::vector<Status> List(std::string_view active_id) const;
    // Cancels the model's download (waiting for its worker to end, unless called from
    // that worker's progress callback) and removes the user's copy
    // and partial file. Shipped and shared copies are never touched.
    base::Expected<void> Delete(std::string_view id);

    // Starts a download on a new worker; the first progress event is delivered before
    // this returns.
    base::Expected<void> StartDownload(std::string_view id);
    // Stops a running download; its partial file stays for a later resume.
    void CancelDownload(std::string_view id);
    void CancelAll();

    // Begins adding a file of `size` bytes as the model `id`. Errors: "unknown model
    // %q", "download already in progress", "the file has %d bytes, but %s has %d",
    // or a file-system error.
    base::Expected<std::unique_ptr<ModelImport>> BeginImport(std::string_view id, int64_t size);
    // The largest file an import can take: the size of the catalogue's largest model.
    int64_t MaxImportBytes() const;

    // The folders of the settings and of other programs, in search order, without
    // the user's and the shipped folders.
    std::vector<std::string> orderedExternalDirs() const;

private:
    friend class ModelImport;
    struct ExternalMatch {
        std::string Path;
        std::string SourceLabel;
    };
    using ExternalTable = std::map<std::string, ExternalMatch, std::less<>>;
    struct AttemptResult;
    // A download's thread; `finished` is set as its last step so it can be joined at once.
    struct Worker {
        std::string ID;
        std::atomic<bool> finished{false};
        std::jthread thread;
    };

    const Spec* find(std::string_view id) const;
    std::string userPath(const Spec& spec) const;
    std::string partialPath(const Spec& spec) const;
    bool hasUserCopy(const Spec& spec) const;
    std::optional<std::string> bundledPath(const Spec& spec) const;
    std::optional<ExternalMatch> externalPath(const Spec& spec) const;
    ExternalTable scanExternalDirs() const;
    std::optional<std::string> bestInstalled(const std::vector<std::string>& order, bool multilingual_only) const;

    void runDownload(const base::ContextPtr& ctx, const Spec& spec);
    base::Expected<void> downloadSync(const base::ContextPtr& ctx, const Spec& spec);
    AttemptResult downloadAttempt(const base::ContextPtr& ctx, const std::string& address, const Spec& spec,
                                  int64_t offset);
    void emitProgress(const std::string& id, int64_t bytes, int64_t total);
    // Joins, outside the lock, the workers that `pick` selects (never the calling thread's own).
    void joinWorkers(const std::function<bool(const Worker&)>& pick);

    const std::string dir_;
    const std::vector<Spec> catalogue_;
    const ProgressCallback progress_;
    const int maxRetries_;
    const std::chrono::nanoseconds retryBaseDelay_;
    const std::chrono::nanoseconds idleTimeout_;
    const PauseFunc pause_;

    mutable std::mutex mu_;
    std::vector<std::string> bundledDirs_;
    std::vector<std::string> sharedDirs_;
    std::vector<std::string> extraDirs_;
    std::map<std::string, base::CancelFunc, std::less<>> running_;
    std::map<std::string, ProgressEvent, std::less<>> events_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

// A model file the user already has, on its way into the models folder (from the
// dashboard's "Add a model file…"): the bytes go to a temporary file in that folder
// while their SHA-256 is computed, and Finish puts the file in place under the
// model's ID only when its size and digest are the catalogue's. Until then the
// model's files are untouched; an import that is dropped unfinished, or fails,
// removes its temporary file. One thread at a time; the manager must outlive it.
//
// Error texts: "the upload ended after %d of %d bytes", "the file is not %s: its
// SHA-256 %s differs from the published %s, so it was not added", "download already
// in progress", or a file-system error.
class ModelImport {
public:
    ~ModelImport();
    ModelImport(const ModelImport&) = delete;
    ModelImport& operator=(const ModelImport&) = delete;

    // Appends data; more than the announced size fails.
    base::Expected<void> Write(std::string_view data);
    // Checks the whole file and renames it to the model's ID (replacing a copy there),
    // then removes a paused download's partial file, which is of no use any more.
    base::Expected<void> Finish();

private:
    friend class Manager;
    ModelImport(Manager& manager, const Spec& spec, std::string path, int fd);

    Manager& manager_;
    const Spec spec_;
    std::string path_;  // the temporary file; empty once it was renamed or removed
    int fd_;
    int64_t written_ = 0;
    struct Digest;
    std::unique_ptr<Digest> digest_;
};

std::unique_ptr<Manager> NewManager(std::string dir, ProgressCallback progress, ManagerOptions options = {});

}  // namespace orvane::models
