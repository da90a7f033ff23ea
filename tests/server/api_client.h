// A client of the dashboard service for tests: plain requests carrying the token,
// and a reader of the event stream that parses it into its items.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace orvane::server::testing {

// Upper bound of every wait for something the program does on its own threads.
inline constexpr auto kWait = std::chrono::seconds(20);

// One answer of the service.
struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;
    httplib::Headers headers;

    std::string Header(const std::string& name) const;
    // The body as JSON (discarding a parse failure as null).
    nlohmann::ordered_json JSON() const;
};

// A request as the tests send it; the token goes in the Authorization header unless
// the test sets its own headers or asks for none.
struct Call {
    std::string method = "GET";
    std::string path{};
    std::string body{};
    httplib::Headers headers{};
    bool withToken = true;
};

// One parsed piece of an event stream: an event, or a comment (type empty).
struct StreamItem {
    std::string type;
    std::string data;
    std::string comment;
};

// Reads an event stream on a thread of its own until stopped or ended.
class EventClient {
public:
    EventClient(int port, std::string target);
    ~EventClient();

    // The status of the response, once known; 0 before.
    int Status();
    // Waits for the next item; nullopt when none came within the timeout.
    std::optional<StreamItem> Next(std::chrono::nanoseconds timeout = kWait);
    // Skips items until one satisfies pred; returns it, or nullopt on timeout or end.
    std::optional<StreamItem> WaitFor(const std::function<bool(const StreamItem&)>& pred,
                                      std::chrono::nanoseconds timeout = kWait);
    // True once the stream has ended (server side or Stop).
    bool WaitEnded(std::chrono::nanoseconds timeout = kWait);
    // Drops the connection, as a closed browser tab does.
    void Stop();

private:
    void feed(const char* data, size_t size);

    httplib::Client client_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<StreamItem> items_;
    std::string pending_;
    int status_ = 0;
    bool ended_ = false;
    bool stopping_ = false;
    std::jthread thread_;
};

// Sends one request to the service on 127.0.0.1:port; a transport failure is a
// test failure and gives status 0.
Reply SendRequest(int port, const std::string& token, const Call& call);

}  // namespace orvane::server::testing
