// What a model host may answer to a download: any status line, headers and body,
// over as many connections as the downloader makes (retries, resumes, redirects).
// Each download ends with one final event, progress stays within 0..100, and a
// download that succeeds leaves exactly the verified file and no partial one.
//
// Input layout: a flags byte (bit 0: the catalogue entry carries the digest of the
// text "orvane"; bit 1: a partial file is there before the download starts), a byte
// choosing the entry's size, a byte choosing the partial file's size, then the raw
// responses to successive connections separated by lines holding "%%". Location
// headers are pointed back at the stand-in host, so nothing leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/internal.h"
#include "models/manager.h"
#include "support/fuzz_check.h"
#include "support/temp_dir.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

// SHA-256 of "orvane".
constexpr const char* kDigest = "e76d4fcd630b5c182929a11d7758afbdb8dc1244b52b61988dd05481f134e7b4";
constexpr std::string_view kSeparator = "\n%%\n";

// A host on 127.0.0.1 that answers each connection with the next scripted bytes and
// closes it; once the script is used up it closes connections unanswered.
class ScriptedHost {
public:
    ScriptedHost() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        FUZZ_CHECK(::listen(listener_, 16) == 0);
        FUZZ_CHECK(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    void Script(std::deque<std::string> responses) {
        std::lock_guard lock(mu_);
        script_ = std::move(responses);
        requests_.clear();
    }
    std::vector<std::string> Requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            std::string request = readHead(conn);
            std::string response;
            bool answer = false;
            {
                std::lock_guard lock(mu_);
                requests_.push_back(request);
                if (!script_.empty()) {
                    response = std::move(script_.front());
                    script_.pop_front();
                    answer = true;
                }
            }
            if (answer) writeAll(conn, pointLocationsHere(response));
            ::shutdown(conn, SHUT_RDWR);
            ::close(conn);
        }
    }

    static std::string readHead(int conn) {
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
            pollfd ready{conn, POLLIN, 0};
            if (::poll(&ready, 1, 2000) <= 0) break;
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        return head;
    }

    static void writeAll(int conn, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Every Location header of the head names this host, keeping only a path made
    // of harmless characters.
    std::string pointLocationsHere(const std::string& response) const {
        const size_t headEnd = response.find("\r\n\r\n");
        std::string head = response.substr(0, headEnd);
        std::string out;
        size_t start = 0;
        while (start <= head.size()) {
            size_t end = head.find('\n', start);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(start, end - start);
            if (models::lowerASCII(line).starts_with("location:")) {
                std::string path = "/";
                for (char c : line.substr(9)) {
                    if (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-') path += c;
                }
                line = "Location: " + URL(path) + "\r";
            }
            out += line;
            if (end < head.size()) out += '\n';
            start = end + 1;
        }
        return headEnd == std::string::npos ? out : out + response.substr(headEnd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::deque<std::string> script_;
    std::vector<std::string> requests_;
    std::thread thread_;  // serves for the life of the process
};

// The events of one download, as the manager reports them.
struct Events {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<models::ProgressEvent> seen;

    void Add(const models::ProgressEvent& event) {
        std::lock_guard lock(mu);
        seen.push_back(event);
        changed.notify_all();
    }
    bool WaitDone() {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return !seen.empty() && seen.back().Done; });
    }
};

testing::TempDir* root = nullptr;
ScriptedHost* host = nullptr;

std::deque<std::string> splitResponses(std::string_view rest) {
    std::deque<std::string> responses;
    for (size_t at; (at = rest.find(kSeparator)) != std::string_view::npos; rest.remove_prefix(at + kSeparator.size()))
        responses.emplace_back(rest.substr(0, at));
    responses.emplace_back(rest);
    return responses;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    root = new testing::TempDir();
    host = new ScriptedHost();
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(proxy);
    ::unsetenv("ORVANE_MODEL_BASE_URL");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    const fs::path dir = root->path() / "models";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);

    models::Spec spec;
    spec.ID = "fuzz.bin";
    spec.URL = host->URL("/resolve/main/fuzz.bin");
    spec.SizeBytes = data[1] < 200 ? data[1] : (data[1] - 200) * 1000;
    if (flags & 1) spec.SHA256 = kDigest;
    if (flags & 2) testing::WriteFile(dir / "fuzz.bin.part", std::string(data[2], 'p'));
    host->Script(splitResponses(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3)));

    Events events;
    models::ManagerOptions options;
    options.Catalogue = {spec};
    options.MaxRetries = 1;
    options.IdleTimeout = std::chrono::seconds(5);
    options.Pause = [](const base::ContextPtr&, std::chrono::nanoseconds) { return false; };
    {
        auto manager = models::NewManager(
            dir.string(), [&](const models::ProgressEvent& e) { events.Add(e); }, std::move(options));
        FUZZ_CHECK(manager->StartDownload(spec.ID).has_value());
        FUZZ_CHECK(events.WaitDone());
    }

    const models::ProgressEvent& last = events.seen.back();
    for (const models::ProgressEvent& event : events.seen) {
        FUZZ_CHECK(event.ModelID == spec.ID);
        FUZZ_CHECK(event.Progress >= 0 && event.Progress <= 100 && event.Downloaded >= 0);
        FUZZ_CHECK(event.Progress < 100 || &event == &last);
        FUZZ_CHECK(!event.Done || &event == &last);
    }
    const bool haveFinal = fs::exists(dir / "fuzz.bin");
    const bool havePartial = fs::exists(dir / "fuzz.bin.part");
    if (last.Error.empty()) {
        FUZZ_CHECK(last.Progress == 100 && haveFinal && !havePartial);
        if (!spec.SHA256.empty()) FUZZ_CHECK(testing::ReadFile(dir / "fuzz.bin") == "orvane");
    } else {
        FUZZ_CHECK(!haveFinal);
    }
    for (const std::string& request : host->Requests()) {
        const size_t range = request.find("\r\nRange: ");
        if (range != std::string::npos) FUZZ_CHECK(request.compare(range + 9, 6, "bytes=") == 0);
    }
    return 0;
}
