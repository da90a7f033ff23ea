// The server-sent event stream: the App's events, as they are broadcast, to every
// open dashboard. Each stream owns one subscriber queue of the App and its
// connection's thread; it never blocks the App, which drops events for a stream
// whose queue is full.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/internal.h"

namespace orvane::server {

namespace {

using Clock = std::chrono::steady_clock;

// One stream's progress; used only by the stream's own connection thread.
class Stream {
public:
    Stream(app::App& app, std::shared_ptr<app::EventQueue> queue, const Options& options)
        : app_(app), queue_(std::move(queue)), keepAlive_(options.KeepAlive), livenessCheck_(options.LivenessCheck) {}

    // Writes the next piece of the stream: the opening state, an event or a
    // keep-alive comment. False ends the stream: the queue was closed, or the
    // client went away.
    bool Pump(httplib::DataSink& sink) {
        if (!started_) {
            started_ = true;
            nextKeepAlive_ = Clock::now() + keepAlive_;
            const nlohmann::ordered_json state = app_.RuntimeState();
            return send(sink, "state", state.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        }
        for (;;) {
            const auto now = Clock::now();
            if (now >= nextKeepAlive_) {
                // A ticker, not an idle timer: the comment comes every interval.
                nextKeepAlive_ += keepAlive_;
                if (nextKeepAlive_ <= now) nextKeepAlive_ = now + keepAlive_;
                static constexpr std::string_view kComment = ": keepalive\n\n";
                return sink.write(kComment.data(), kComment.size());
            }
            app::SSEEvent event;
            switch (queue_->Pop(event, std::min<Clock::duration>(nextKeepAlive_ - now, livenessCheck_))) {
                case app::EventQueue::PopStatus::Event:
                    if (!event.Data) continue;  // a payload that could not be encoded
                    return send(sink, event.Type, *event.Data);
                case app::EventQueue::PopStatus::Closed:
                    return false;
                case app::EventQueue::PopStatus::Timeout:
                    // A client that left is noticed here even when nothing is sent.
                    if (!sink.is_writable()) return false;
                    continue;
            }
        }
    }

private:
    static bool send(httplib::DataSink& sink, const std::string& type, const std::string& data) {
        const std::string text = "event: " + type + "\ndata: " + data + "\n\n";
        return sink.write(text.data(), text.size());
    }

    app::App& app_;
    const std::shared_ptr<app::EventQueue> queue_;
    const Clock::duration keepAlive_;
    const Clock::duration livenessCheck_;
    bool started_ = false;
    Clock::time_point nextKeepAlive_;
};

}  // namespace

void Server::Impl::events(const httplib::Request&, httplib::Response& res) {
    auto opened = openStream();
    if (!opened) {
        res.headers.erase("Cache-Control");
        writePlainError(res, 503, opened.error().message);
        return;
    }
    std::shared_ptr<app::EventQueue> queue = std::move(*opened);
    res.status = 200;
    res.headers.erase("Cache-Control");
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Connection", "keep-alive");
    auto stream = std::make_shared<Stream>(app, queue, options);
    res.set_chunked_content_provider(
        "text/event-stream", [stream](size_t, httplib::DataSink& sink) { return stream->Pump(sink); },
        // Runs once the response is done with, however the stream ended.
        [this, queue](bool) { closeStream(queue); });
}

base::Expected<std::shared_ptr<app::EventQueue>> Server::Impl::openStream() {
    auto refusal = [this]() -> std::optional<std::string> {
        if (streamsClosed) return "server is shutting down";
        if (streams.size() >= options.MaxEventStreams) return "too many event streams";
        return std::nullopt;
    };
    {
        std::lock_guard lock(streamsMu);
        if (auto refused = refusal()) return base::Fail(*refused);
    }
    // Subscribing takes the App's own lock, so it happens outside this one; the
    // stream is registered afterwards and ended at once if closing began meanwhile.
    std::shared_ptr<app::EventQueue> queue = app.Subscribe();
    std::optional<std::string> refused;
    {
        std::lock_guard lock(streamsMu);
        refused = refusal();
        if (!refused) streams.insert(queue);
    }
    if (refused) {
        app.Unsubscribe(queue);
        return base::Fail(*refused);
    }
    return queue;
}

void Server::Impl::closeStream(const std::shared_ptr<app::EventQueue>& queue) {
    {
        std::lock_guard lock(streamsMu);
        streams.erase(queue);
    }
    app.Unsubscribe(queue);
}

void Server::Impl::closeAllStreams() {
    std::set<std::shared_ptr<app::EventQueue>> open;
    {
        std::lock_guard lock(streamsMu);
        streamsClosed = true;
        open = streams;
    }
    // Closing a queue wakes its stream, which then ends and releases its connection.
    for (const auto& queue : open) app.Unsubscribe(queue);
}

}  // namespace orvane::server
