#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/paths.h"
#include "models/internal.h"
#include "models/manager.h"

namespace orvane::models {

namespace {

using base::ContextPtr;
using SteadyClock = std::chrono::steady_clock;

// Resumes of one download, counting every transfer, before it gives up for good.
constexpr int kMaxAttempts = 50;
constexpr std::chrono::milliseconds kProgressInterval(200);
constexpr std::chrono::seconds kMaxRetryPause(8);
constexpr long kMaxRedirects = 9;  // ten requests in all

std::string systemError(const char* op, const std::string& path) {
    return base::OSError(op, path, errno);
}

void removeFile(const std::string& path) {
    ::unlink(path.c_str());
}

// The pause after `failures` failed attempts in a row: the base after an attempt that
// brought data, else the base doubled once per earlier failure, at most four times
// and never above 8 s (500 ms, 1 s, 2 s, 4 s, 8 s with the usual base).
std::chrono::nanoseconds retryPause(std::chrono::nanoseconds base, int failures) {
    if (failures == 0) return base;
    std::chrono::nanoseconds pause = base;
    for (int i = 1; i < failures && i <= 4; ++i) pause *= 2;
    return std::min<std::chrono::nanoseconds>(pause, kMaxRetryPause);
}

int percentOf(int64_t bytes, int64_t total) {
    if (total <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(bytes * 100 / total, 99));
}

// The response's Content-Length, or -1 when it is missing or not a count.
int64_t contentLength(const base::HttpHeaders& headers) {
    auto it = headers.find("content-length");
    if (it == headers.end()) return -1;
    return parseByteCount(it->second).value_or(-1);
}

// The partial file open for writing during one attempt.
class PartialFile {
public:
    explicit PartialFile(std::string path) : path_(std::move(path)) {}
    ~PartialFile() { (void)Close(); }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Opens for a whole file (truncated) or for a resume at `offset`, cutting
    // anything after it.
    base::Expected<void> Open(bool truncate, int64_t offset) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
        if (fd_ < 0) return base::Fail(systemError("open", path_));
        if (truncate) return base::Ok();
        if (::lseek(fd_, offset, SEEK_SET) < 0) return base::Fail(systemError("seek", path_));
        if (::ftruncate(fd_, offset) != 0) return base::Fail(systemError("truncate", path_));
        return base::Ok();
    }

    base::Expected<void> Write(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return base::Fail(systemError("write", path_));
            data.remove_prefix(static_cast<size_t>(n));
        }
        return base::Ok();
    }

    base::Expected<void> Close() {
        if (fd_ < 0) return base::Ok();
        int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) return base::Fail(systemError("close", path_));
        return base::Ok();
    }

    // Closes and removes the file: its contents are not worth resuming from.
    void Discard() {
        (void)Close();
        removeFile(path_);
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Cancels an attempt when no data arrived for the idle timeout; re-armed by every
// response and body chunk. Its thread ends when the attempt's context ends, which
// the destructor brings about.
class IdleTimer {
public:
    IdleTimer(ContextPtr ctx, base::CancelFunc cancel, std::chrono::nanoseconds timeout)
        : ctx_(std::move(ctx)), cancel_(std::move(cancel)), timeout_(timeout) {
        Rearm();
        thread_ = std::jthread([this] { run(); });
    }
    ~IdleTimer() {
        stopped_ = true;
        cancel_();
    }
    IdleTimer(const IdleTimer&) = delete;
    IdleTimer& operator=(const IdleTimer&) = delete;

    void Rearm() { deadline_ = (SteadyClock::now() + timeout_).time_since_epoch().count(); }
    bool Fired() const { return fired_; }

private:
    void run() {
        for (;;) {
            SteadyClock::time_point deadline{SteadyClock::duration(deadline_.load())};
            auto left = deadline - SteadyClock::now();
            if (left <= SteadyClock::duration::zero()) {
                if (!stopped_) {
                    fired_ = true;
                    cancel_();
                }
                return;
            }
            if (ctx_->WaitFor(left)) return;
        }
    }

    ContextPtr ctx_;
    base::CancelFunc cancel_;
    std::chrono::nanoseconds timeout_;
    std::atomic<SteadyClock::rep> deadline_{0};
    std::atomic<bool> fired_{false};
    std::atomic<bool> stopped_{false};
    std::jthread thread_;
};

}  // namespace

std::string describeDownloadFailure(std::string_view error) {
    auto has = [&](std::string_view part) { return error.find(part) != std::string_view::npos; };
    if (error.empty() || error == base::kContextCanceled) return "";
    if (error.starts_with("download HTTP ") && !has(" at offset")) {
        const std::string code(error.substr(14));
        if (code == "404") return "The model host does not have this file (HTTP 404)";
        // The statuses that are retried before the download gives up.
        if (code == "429" || (code >= "500" && code <= "504")) {
            return "The model host kept failing (HTTP " + code + "); try again later";
        }
        return "The model host refused the download (HTTP " + code + ")";
    }
    if (error.starts_with("SHA-256 mismatch")) return "The file did not match its published checksum and was removed";
    if (has("stall timeout")) return "The connection to the model host stalled: no data came for too long";
    if (error.starts_with("truncated transfer") || error == "download exceeded maximum resume attempts") {
        return "The connection to the model host kept breaking off before the file was complete";
    }
    if (has("differs from the published size")) {
        return "The model host offered a file of another size than published, so it was not downloaded";
    }
    if (has("exceeds the published size")) {
        return "The model host sent more than the published size; the download was stopped and removed";
    }
    if (error == "stopped after 10 redirects") return "The model host redirected the download too many times";
    if (has(std::strerror(ENOSPC)) || has(std::strerror(EDQUOT)) || has(std::strerror(EFBIG))) {
        return "There is no room for the model on the disk; the partial download was removed";
    }
    if (error.starts_with("write ") || error.starts_with("open ") || error.starts_with("close ") ||
        error.starts_with("mkdir ") || error.starts_with("rename ")) {
        return "The model could not be saved: " + std::string(error);
    }
    return "The download failed: " + std::string(error);
}

struct Manager::AttemptResult {
    int64_t Written = 0;  // bytes this attempt added to the file
    bool Complete = false;
    bool Retryable = false;
    bool Restart = false;    // the partial file is unusable: start again from byte 0
    int64_t OffsetUsed = 0;  // 0 when the server sent the whole file
    std::optional<base::Error> Err;
};

base::Expected<void> Manager::StartDownload(std::string_view id) {
    const Spec* spec = find(id);
    if (!spec) return base::Fail(base::Sprintf("unknown model %s", quoteText(id).c_str()));

    ProgressEvent first{spec->ID, 0, 0, spec->SizeBytes, false, ""};
    if (int64_t have = regularFileSize(partialPath(*spec));
        have > 0 && (spec->SizeBytes <= 0 || have <= spec->SizeBytes)) {
        first.Downloaded = have;
        first.Progress = percentOf(have, spec->SizeBytes);
    }
    base::ContextPtr ctx;
    {
        std::lock_guard lock(mu_);
        if (running_.contains(spec->ID)) return base::Fail("download already in progress");
        auto [download_ctx, cancel] = base::Context::WithCancel(base::Context::Background());
        ctx = download_ctx;
        running_[spec->ID] = cancel;
        events_[spec->ID] = first;
    }
    // Workers of earlier downloads that have ended are joined here, so they do not pile up.
    joinWorkers([](const Worker& worker) { return worker.finished.load(); });
    if (progress_) progress_(first);

    auto worker = std::make_unique<Worker>();
    worker->ID = spec->ID;
    Worker* self = worker.get();
    worker->thread = std::jthread([this, ctx, spec, self] {
        runDownload(ctx, *spec);
        self->finished = true;
    });
    std::lock_guard lock(mu_);
    workers_.push_back(std::move(worker));
    return base::Ok();
}

void Manager::CancelDownload(std::string_view id) {
    base::CancelFunc cancel;
    {
        std::lock_guard lock(mu_);
        if (auto it = running_.find(id); it != running_.end()) cancel = it->second;
    }
    if (cancel) cancel();
}

void Manager::CancelAll() {
    std::vector<base::CancelFunc> cancels;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, cancel] : running_) cancels.push_back(cancel);
    }
    for (const auto& cancel : cancels) cancel();
}

Manager::~Manager() {
    CancelAll();
    joinWorkers([](const Worker&) { return true; });
}

void Manager::joinWorkers(const std::function<bool(const Worker&)>& pick) {
    std::vector<std::unique_ptr<Worker>> picked;
    {
        std::lock_guard lock(mu_);
        const auto self = std::this_thread::get_id();
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->thread.get_id() != self && pick(**it)) {
                picked.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& worker : picked)
        if (worker->thread.joinable()) worker->thread.join();
}

void Manager::runDownload(const base::ContextPtr& ctx, const Spec& spec) {
    auto outcome = downloadSync(ctx, spec);
    ProgressEvent last;
    {
        std::lock_guard lock(mu_);
        running_.erase(spec.ID);
        last = events_[spec.ID];
        last.ModelID = spec.ID;
        last.Done = true;
        if (outcome) {
            last.Progress = 100;
        } else {
            last.Error = outcome.error().Message();
        }
        events_[spec.ID] = last;
    }
    if (progress_) progress_(last);
}

void Manager::emitProgress(const std::string& id, int64_t bytes, int64_t total) {
    ProgressEvent event{id, percentOf(bytes, total), bytes, total, false, ""};
    {
        std::lock_guard lock(mu_);
        events_[id] = event;
    }
    if (progress_) progress_(event);
}

base::Expected<void> Manager::downloadSync(const base::ContextPtr& ctx, const Spec& spec) {
    if (auto made = base::MakeFolders(dir_, 0755); !made) return made;
    const std::string address = downloadAddress(spec);
    const std::string partial = partialPath(spec);
    int attempts = 0;
    int failures = 0;          // failed attempts in a row that brought no data
    bool reused_data = false;  // the file holds bytes from an earlier attempt or run
    bool clean_retry_done = false;

    for (;;) {
        if (auto err = ctx->Err()) return base::Fail(*err);
        int64_t have = std::max<int64_t>(regularFileSize(partial), 0);
        if (spec.SizeBytes > 0 && have > spec.SizeBytes) {
            removeFile(partial);
            have = 0;
        }

        if (spec.SizeBytes > 0 && have == spec.SizeBytes) {
            reused_data = true;
        } else {
            if (++attempts > kMaxAttempts) return base::Fail("download exceeded maximum resume attempts");
            AttemptResult attempt = downloadAttempt(ctx, address, spec, have);
            if (auto err = ctx->Err()) return base::Fail(*err);
            const bool reused = reused_data || have > 0 || attempt.OffsetUsed > 0;
            if (attempt.Restart) {
                removeFile(partial);
                emitProgress(spec.ID, 0, spec.SizeBytes);
                failures = 0;
                reused_data = reused;
                continue;
            }
            if (!attempt.Err) {
                if (!attempt.Complete) continue;
                reused_data = reused;
            } else if (!attempt.Retryable) {
                return base::Fail(*attempt.Err);
            } else {
                failures = attempt.Written > 0 ? 0 : failures + 1;
                reused_data = reused || attempt.Written > 0;
                if (failures > maxRetries_) return base::Fail(*attempt.Err);
                // A cancel during the pause ends the download at the top of the loop.
                pause_(ctx, retryPause(retryBaseDelay_, failures));
                continue;
            }
        }

        auto digest = verifyFileSHA256(partial);
        if (!digest) return base::Fail(digest.error());
        if (!spec.SHA256.empty() && *digest != spec.SHA256) {
            removeFile(partial);
            // Bytes kept from an earlier attempt may be what is wrong: fetch everything once more.
            if (reused_data && !clean_retry_done) {
                emitProgress(spec.ID, 0, spec.SizeBytes);
                clean_retry_done = true;
                reused_data = false;
                failures = 0;
                continue;
            }
            return base::Fail(base::Sprintf("SHA-256 mismatch: got %s want %s", digest->c_str(), spec.SHA256.c_str()));
        }

        const std::string final_path = userPath(spec);
        if (::rename(partial.c_str(), final_path.c_str()) != 0) {
            std::string text =
                base::Sprintf("rename %s %s: %s", partial.c_str(), final_path.c_str(), std::strerror(errno));
            removeFile(partial);
            return base::Fail(text);
        }
        int64_t size = regularFileSize(final_path);
        if (size <= 0) size = spec.SizeBytes;
        emitProgress(spec.ID, size, size);
        return base::Ok();
    }
}

Manager::AttemptResult Manager::downloadAttempt(const base::ContextPtr& ctx, const std::string& address,
                                                const Spec& spec, int64_t offset) {
    AttemptResult result;
    auto [attempt_ctx, cancel_attempt] = base::Context::WithCancel(ctx);
    IdleTimer idle(attempt_ctx, cancel_attempt, idleTimeout_);
    PartialFile file(partialPath(spec));
    bool headers_arrived = false;
    bool decided = false;  // the callbacks settled the attempt and stopped the transfer
    int64_t position = 0;
    int64_t expected = 0;
    auto noted = SteadyClock::now();

    auto wrongSize = [&](int64_t size) {
        return base::Errorf("download of %lld bytes differs from the published size of %lld bytes",
                            static_cast<long long>(size), static_cast<long long>(spec.SizeBytes));
    };
    auto settle = [&](base::Error err, bool retryable, bool restart) {
        result.Err = std::move(err);
        result.Retryable = retryable;
        result.Restart = restart;
        decided = true;
        return false;
    };

    base::HttpRequest request;
    request.url = address;
    if (offset > 0) request.headers.emplace_back("Range", base::Sprintf("bytes=%lld-", static_cast<long long>(offset)));
    request.connect_timeout = std::chrono::seconds(15);
    request.response_header_timeout = std::chrono::seconds(20);
    request.max_redirects = kMaxRedirects;
    request.on_response = [&](long status, const base::HttpHeaders& headers) {
        headers_arrived = true;
        auto header = [&](const char* name) {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        };
        const int64_t length = contentLength(headers);
        if (status == 416) {
            ContentRange range = parseContentRange(header("content-range"));
            if ((range.Valid && range.Total >= 1 && range.Total == offset) ||
                (spec.SizeBytes >= 1 && spec.SizeBytes == offset)) {
                // The file is already whole.
                result.Complete = true;
                result.OffsetUsed = offset;
                decided = true;
                return false;
            }
            return settle(base::Errorf("download HTTP 416 at offset %lld", static_cast<long long>(offset)), true, true);
        }
        if (status == 429 || (status >= 500 && status <= 504))
            return settle(base::Errorf("download HTTP %ld", status), true, false);
        if (status == 200) {
            // A whole file of another size is another file: refused before a byte is written.
            if (spec.SizeBytes > 0 && length >= 1 && length != spec.SizeBytes)
                return settle(wrongSize(length), false, false);
            // The server ignored the range: the file starts over.
            if (auto opened = file.Open(true, 0); !opened) return settle(opened.error(), false, false);
            result.OffsetUsed = 0;
            position = 0;
            expected = length >= 1 ? length : spec.SizeBytes;
        } else if (status == 206) {
            const std::string value = header("content-range");
            ContentRange range = parseContentRange(value);
            if (!range.Valid || range.Start != offset)
                return settle(base::Errorf("unexpected Content-Range %s for offset %lld", quoteText(value).c_str(),
                                           static_cast<long long>(offset)),
                              true, true);
            expected = range.Total >= 1 ? range.Total : length >= 1 ? offset + length : spec.SizeBytes;
            if (spec.SizeBytes > 0 && expected != spec.SizeBytes) return settle(wrongSize(expected), false, false);
            if (auto opened = file.Open(false, offset); !opened) return settle(opened.error(), false, false);
            result.OffsetUsed = offset;
            position = offset;
        } else {
            return settle(base::Errorf("download HTTP %ld", status), false, false);
        }
        idle.Rearm();
        noted = SteadyClock::now();
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        idle.Rearm();
        // A body without a length (or lying about it) is cut off at the published size,
        // so that an endless stream never fills the disk.
        if (spec.SizeBytes > 0 && position + static_cast<int64_t>(chunk.size()) > spec.SizeBytes) {
            file.Discard();
            return settle(base::Errorf("download exceeds the published size of %lld bytes",
                                       static_cast<long long>(spec.SizeBytes)),
                          false, false);
        }
        if (auto written = file.Write(chunk); !written) {
            // A full disk keeps failing: the partial file would only hold the space.
            file.Discard();
            return settle(written.error(), false, false);
        }
        position += static_cast<int64_t>(chunk.size());
        result.Written += static_cast<int64_t>(chunk.size());
        if (SteadyClock::now() - noted >= kProgressInterval) {
            emitProgress(spec.ID, position, expected);
            noted = SteadyClock::now();
        }
        return true;
    };

    base::HttpResult response = base::HttpDo(attempt_ctx, request);
    if (decided) {
        (void)file.Close();
        return result;
    }
    if (response.response) {
        if (auto closed = file.Close(); !closed) {
            file.Discard();
            result.Err = closed.error();
            return result;
        }
        if (expected <= 0 || position >= expected) {
            emitProgress(spec.ID, position, expected);
            result.Complete = true;
            return result;
        }
        result.Err = base::Errorf("truncated transfer: got %lld of %lld bytes", static_cast<long long>(position),
                                  static_cast<long long>(expected));
        result.Retryable = true;
        return result;
    }

    (void)file.Close();
    if (auto err = ctx->Err()) {
        result.Err = *err;
        return result;
    }
    result.Retryable = true;
    if (idle.Fired()) {
        result.Err = base::Error(headers_arrived ? "download read stall timeout" : "download response stall timeout");
    } else if (response.failure == base::HttpFailure::kTooManyRedirects) {
        result.Err = base::Error("stopped after 10 redirects");
    } else {
        result.Err = response.response.error();
    }
    return result;
}

}  // namespace orvane::models
