#include "server/api_client.h"

#include <gtest/gtest.h>

namespace orvane::server::testing {

std::string Reply::Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

nlohmann::ordered_json Reply::JSON() const {
    return nlohmann::ordered_json::parse(body, nullptr, false);
}

EventClient::EventClient(int port, std::string target) : client_("127.0.0.1", port) {
    client_.set_read_timeout(std::chrono::seconds(60));
    thread_ = std::jthread([this, target = std::move(target)] {
        auto result = client_.Get(
            target.c_str(),
            [this](const httplib::Response& res) {
                std::lock_guard lock(mu_);
                status_ = res.status;
                changed_.notify_all();
                return true;
            },
            [this](const char* data, size_t size) {
                feed(data, size);
                std::lock_guard lock(mu_);
                return !stopping_;
            });
        std::lock_guard lock(mu_);
        if (status_ == 0 && result) status_ = result->status;
        ended_ = true;
        changed_.notify_all();
    });
}

EventClient::~EventClient() {
    Stop();
}

void EventClient::feed(const char* data, size_t size) {
    std::lock_guard lock(mu_);
    pending_.append(data, size);
    // Items end with an empty line.
    for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
        const std::string block = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        StreamItem item;
        size_t start = 0;
        while (start <= block.size()) {
            size_t stop = block.find('\n', start);
            if (stop == std::string::npos) stop = block.size();
            const std::string line = block.substr(start, stop - start);
            if (line.starts_with("event: ")) item.type = line.substr(7);
            if (line.starts_with("data: ")) item.data = line.substr(6);
            if (line.starts_with(":")) item.comment = line;
            start = stop + 1;
        }
        items_.push_back(std::move(item));
    }
    changed_.notify_all();
}

int EventClient::Status() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kWait, [this] { return status_ != 0 || ended_; });
    return status_;
}

std::optional<StreamItem> EventClient::Next(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [this] { return !items_.empty() || ended_; }) || items_.empty()) {
        return std::nullopt;
    }
    StreamItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

std::optional<StreamItem> EventClient::WaitFor(const std::function<bool(const StreamItem&)>& pred,
                                               std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto item = Next(deadline - std::chrono::steady_clock::now());
        if (!item) return std::nullopt;
        if (pred(*item)) return item;
    }
}

bool EventClient::WaitEnded(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [this] { return ended_; });
}

void EventClient::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    client_.stop();
    if (thread_.joinable()) thread_.join();
}

Reply SendRequest(int port, const std::string& token, const Call& call) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(30));
    httplib::Request req;
    req.method = call.method;
    req.path = call.path;
    req.headers = call.headers;
    if (call.withToken && call.headers.empty()) req.headers.emplace("Authorization", "Bearer " + token);
    if (!call.body.empty()) {
        req.body = call.body;
        req.headers.emplace("Content-Type", "application/json");
    }
    auto result = client.send(req);
    Reply reply;
    if (!result) {
        ADD_FAILURE() << call.method << " " << call.path << " failed: " << httplib::to_string(result.error());
        return reply;
    }
    reply.status = result->status;
    reply.body = result->body;
    reply.headers = result->headers;
    reply.contentType = reply.Header("Content-Type");
    return reply;
}

}  // namespace orvane::server::testing
