// Download throughput of the model manager from a loopback server, next to the curl
// command-line tool fetching the same 200 MB file in the same run, and the speed of
// the SHA-256 verification. The generated file lives in a private temporary folder
// that is removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "models/internal.h"
#include "models/manager.h"
#include "support/loopback_server.h"

// Writes a large file, hashes it several times, then serves it over HTTP and fetches it in turn
// with the model manager and with a curl process. The digest from the hashing step goes into the
// model's Spec, so hashing must come first. Each round deletes both results, so that the next one
// starts from nothing. Progress events arrive through a callback that shares a mutex and condition
// variable with the waiting thread, and the best time of each kind is reported.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orvane;

constexpr int64_t kFileSize = 200LL * 1000 * 1000;
constexpr int kRounds = 3;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Megabytes here are 10^6 bytes: 200,000,000 bytes in 0.5 s give 400 MB/s.
double mbPerSecond(int64_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / 1e6 / seconds(d);
}

// Removes the folder and everything in it when the benchmark ends, however it ends.
struct TempFolder {
    fs::path path;
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvane-models-bench-XXXXXX";
        // mkdtemp replaces the six X characters inside tmpl, so afterwards the string holds the
        // real folder name.
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path = tmpl;
    }
    ~TempFolder() {
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Pseudo-random content, so that nothing on the way can compress it.
bool writeFile(const fs::path& path, int64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<uint64_t> block(1 << 17);
    // Must not be zero: the shifts and XORs below would then yield zero for ever.
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    bool ok = true;
    for (int64_t done = 0; ok && done < size;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // The block is 1 MiB, so 200,000,000 bytes take 190 full blocks and a last one of 770,560
        // bytes.
        size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size() * sizeof(uint64_t)));
        // A short write counts as failure, because done assumes that the whole block went out.
        ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
        done += static_cast<int64_t>(n);
    }
    // close comes first in the condition so that the descriptor is closed even when a write
    // failed.
    return ::close(fd) == 0 && ok;
}

// Serves the file with "bytes=N-" ranges, reading it in 128 KiB blocks.
void serveFile(httplib::Server& server, const fs::path& path, int64_t size) {
    server.Get("/model.bin", [path, size](const httplib::Request& req, httplib::Response& res) {
        // The library has already parsed the Range header and would cut the range out of the
        // response itself. This handler does that on its own, so the parsed list is emptied.
        const_cast<httplib::Request&>(req).ranges.clear();
        int64_t start = 0;
        if (std::string range = req.get_header_value("Range"); range.starts_with("bytes="))
            start = std::stoll(range.substr(6));
        if (start > 0) {
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                                std::to_string(size));
        }
        // Shared by the two callbacks below: one reads from the descriptor, the other closes it
        // when the response is finished with.
        auto fd = std::make_shared<int>(::open(path.c_str(), O_RDONLY));
        res.set_content_provider(
            static_cast<size_t>(size - start), "application/octet-stream",
            [fd, start](size_t offset, size_t length, httplib::DataSink& sink) {
                std::vector<char> block(std::min<size_t>(length, 128 * 1024));
                // offset counts from the start of the served part, so start is added to get the
                // position in the file.
                ssize_t n = ::pread(*fd, block.data(), block.size(), static_cast<off_t>(start + offset));
                return n > 0 && sink.write(block.data(), static_cast<size_t>(n));
            },
            [fd](bool) { ::close(*fd); });
    });
}

struct DownloadTimes {
    Clock::duration transfer{};  // until the whole body is in the partial file
    Clock::duration total{};     // until the verified file is in place
    bool ok = false;
};

DownloadTimes downloadWithManager(const fs::path& dir, const models::Spec& spec) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Clock::time_point> transferred;
    std::optional<models::ProgressEvent> last;
    models::ManagerOptions options;
    options.Catalogue = {spec};
    // The callback uses the locals above by reference. They are declared before the manager and
    // therefore outlive it; the lock taken further down is released before the manager is
    // destroyed.
    auto manager = models::NewManager(
        dir.string(),
        [&](const models::ProgressEvent& event) {
            std::lock_guard lock(mu);
            // Only the first full-size event sets the time, so later events cannot move it. The
            // test for a positive total keeps a 0 of 0 event from counting as complete.
            if (!transferred && event.Downloaded == event.TotalBytes && event.TotalBytes > 0)
                transferred = Clock::now();
            if (event.Done) last = event;
            cv.notify_all();
        },
        std::move(options));
    auto begun = Clock::now();
    if (auto started = manager->StartDownload(spec.ID); !started) {
        std::fprintf(stderr, "start: %s\n", started.error().Message().c_str());
        return {};
    }
    std::unique_lock lock(mu);
    // The condition looks at last, so a final event that came before the wait is not missed.
    cv.wait(lock, [&] { return last.has_value(); });
    DownloadTimes times;
    times.total = Clock::now() - begun;
    // Without a full-size event, as after an early failure, the current time stands in.
    times.transfer = transferred.value_or(Clock::now()) - begun;
    times.ok = last->Error.empty();
    if (!times.ok) std::fprintf(stderr, "download: %s\n", last->Error.c_str());
    return times;
}

std::optional<Clock::duration> downloadWithCurl(const std::string& url, const fs::path& out) {
    std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail", "--output", out.string(), url};
    // The pointers lead into the strings of args, which must stay unchanged until the process is
    // started. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Process start and exit are part of curl's time.
    auto begun = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal also counts as failure; --fail makes curl exit with an error on an HTTP
    // error status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return Clock::now() - begun;
}

}  // namespace

int main() {
    // Declared first and so destroyed last, after the server that reads from this folder.
    TempFolder tmp;
    const fs::path source = tmp.path / "source.bin";
    if (!writeFile(source, kFileSize)) {
        std::fprintf(stderr, "cannot write %s\n", source.c_str());
        return 1;
    }

    // Verification speed, which also gives the digest the downloads are checked against.
    Clock::duration best_digest = Clock::duration::max();
    std::string digest;
    for (int round = 0; round < kRounds; ++round) {
        auto begun = Clock::now();
        auto sum = models::verifyFileSHA256(source.string());
        best_digest = std::min(best_digest, Clock::now() - begun);
        if (!sum) {
            std::fprintf(stderr, "digest: %s\n", sum.error().Message().c_str());
            return 1;
        }
        digest = *sum;
    }

    testing::LoopbackServer server;
    // The route is registered before the server starts, so no request can arrive without it.
    serveFile(server.server(), source, kFileSize);
    server.Start();

    models::Spec spec;
    spec.ID = "bench-model.bin";
    spec.SizeBytes = kFileSize;
    spec.URL = server.url("/model.bin");
    spec.SHA256 = digest;

    DownloadTimes best_ours{Clock::duration::max(), Clock::duration::max(), true};
    Clock::duration best_curl = Clock::duration::max();
    const fs::path models_dir = tmp.path / "models";
    const fs::path curl_out = tmp.path / "curl.bin";
    for (int round = 0; round < kRounds; ++round) {
        DownloadTimes ours = downloadWithManager(models_dir, spec);
        fs::remove_all(models_dir);
        auto curl = downloadWithCurl(spec.URL, curl_out);
        fs::remove(curl_out);
        if (!ours.ok || !curl) {
            std::fprintf(stderr, "a download failed\n");
            return 1;
        }
        // The minima are taken separately, so the two printed manager figures may come from
        // different rounds.
        best_ours.transfer = std::min(best_ours.transfer, ours.transfer);
        best_ours.total = std::min(best_ours.total, ours.total);
        best_curl = std::min(best_curl, *curl);
    }

    const double ours_mb = mbPerSecond(kFileSize, best_ours.transfer);
    const double curl_mb = mbPerSecond(kFileSize, best_curl);
    std::printf("model file: %lld bytes, best of %d rounds\n", static_cast<long long>(kFileSize), kRounds);
    std::printf("sha256 verification:            %8.1f MB/s\n", mbPerSecond(kFileSize, best_digest));
    std::printf("manager download (transfer):    %8.1f MB/s\n", ours_mb);
    std::printf("manager download (+ verify):    %8.1f MB/s\n", mbPerSecond(kFileSize, best_ours.total));
    std::printf("curl command line:              %8.1f MB/s\n", curl_mb);
    // Above 1 the manager was faster: 400 against 500 MB/s prints 0.80.
    std::printf("manager / curl transfer ratio:  %8.2f\n", ours_mb / curl_mb);
    return 0;
}
