#include "model_server.h"

#include <algorithm>
#include <chrono>

namespace orvane::testing {

namespace {

// The start of a "bytes=N-" request, or 0.
int64_t rangeStart(const std::string& range) {
    if (!range.starts_with("bytes=") || !range.ends_with("-")) return 0;
    return std::stoll(range.substr(6, range.size() - 7));
}

}  // namespace

void PrintTo(const SeenRequest& request, std::ostream* os) {
    *os << request.path << " [" << request.range << "]";
}

ModelServer::ModelServer(std::string content) : content_(std::move(content)), wrong_(content_) {
    if (!wrong_.empty()) wrong_[wrong_.size() / 2] = static_cast<char>(wrong_[wrong_.size() / 2] ^ 0x5a);
    server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        // The library would otherwise apply the Range to whatever the handler answers.
        const_cast<httplib::Request&>(req).ranges.clear();
        Reply reply = next(req);
        if (req.path.starts_with("/hop/")) {
            int hop = std::stoi(req.path.substr(5));
            res.set_redirect(hop == 0 ? "/model.bin" : "/hop/" + std::to_string(hop - 1));
            return;
        }
        if (req.path != "/model.bin" && reply.kind != Reply::kStatus) {
            res.status = 404;
            return;
        }
        serve(reply, req, res);
    });
    server_.Start();
}

ModelServer::~ModelServer() {
    Release();
}

void ModelServer::Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), replies.begin(), replies.end());
}

void ModelServer::Release() {
    {
        std::lock_guard lock(mu_);
        released_ = true;
    }
    released_cv_.notify_all();
}

std::vector<SeenRequest> ModelServer::Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

Reply ModelServer::next(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    requests_.push_back({req.path, req.get_header_value("Range")});
    // Redirect hops take no scripted reply.
    if (req.path.starts_with("/hop/") || script_.empty()) return Reply{};
    Reply reply = script_.front();
    script_.pop_front();
    return reply;
}

bool ModelServer::waitForRelease() {
    std::unique_lock lock(mu_);
    // The cap keeps a broken downloader from hanging the whole test run.
    return released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
}

void ModelServer::serve(const Reply& reply, const httplib::Request& req, httplib::Response& res) {
    const std::string& data = reply.kind == Reply::kWrongBytes ? wrong_ : content_;
    const int64_t size = static_cast<int64_t>(data.size());
    int64_t start = rangeStart(req.get_header_value("Range"));

    switch (reply.kind) {
        case Reply::kStallHeaders:
            waitForRelease();
            res.status = 503;
            return;
        case Reply::kStatus:
            res.status = reply.status;
            if (!reply.header.empty()) res.set_header("Content-Range", reply.header);
            return;
        case Reply::kIgnoreRange:
            start = 0;
            break;
        case Reply::kLength: {
            std::string body = content_;
            body.resize(static_cast<size_t>(reply.bytes));
            sent_ += reply.bytes;
            res.status = 200;
            res.set_content(std::move(body), "application/octet-stream");
            return;
        }
        case Reply::kEndless:
            res.status = 200;
            res.set_chunked_content_provider(
                "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                    // The cap keeps a downloader that never stops from filling the disk of the test run.
                    constexpr size_t kChunk = 64 * 1024;
                    constexpr size_t kCap = size_t{64} << 20;
                    if (offset >= kCap) {
                        sink.done();
                        return true;
                    }
                    std::string chunk =
                        offset < content_.size() ? content_.substr(offset, kChunk) : std::string(kChunk, 'x');
                    sent_ += static_cast<int64_t>(chunk.size());
                    return sink.write(chunk.data(), chunk.size());
                });
            return;
        default:
            break;
    }
    if (start >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    int64_t length = size - start;
    if (reply.kind == Reply::kShortRange) length = std::min(length, reply.bytes);
    const bool partial = start > 0 || reply.kind == Reply::kRange || reply.kind == Reply::kShortRange;
    res.status = partial ? 206 : 200;
    if (reply.kind == Reply::kRange) {
        res.set_header("Content-Range", reply.header);
    } else if (res.status == 206) {
        res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
                                            "/" + std::to_string(size));
    }
    res.set_content_provider(static_cast<size_t>(length), "application/octet-stream",
                             [this, &data, reply, start](size_t offset, size_t length, httplib::DataSink& sink) {
                                 const bool cut = reply.kind == Reply::kDropAfter || reply.kind == Reply::kStallAfter;
                                 if (cut && static_cast<int64_t>(offset) >= reply.bytes) {
                                     if (reply.kind == Reply::kDropAfter) return false;
                                     waitForRelease();
                                     return false;
                                 }
                                 size_t n = length;
                                 if (cut) n = std::min<size_t>(n, static_cast<size_t>(reply.bytes) - offset);
                                 n = std::min<size_t>(n, 64 * 1024);
                                 sent_ += static_cast<int64_t>(n);
                                 return sink.write(data.data() + start + offset, n);
                             });
}

}  // namespace orvane::testing
