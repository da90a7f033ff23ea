#include "server/request_head.h"

namespace orvane::server {

HeadScanner::Result HeadScanner::refuse(size_t length) {
    length_ = length;
    result_ = Result::kRefused;
    return result_;
}

HeadScanner::Result HeadScanner::Scan(std::string_view received) {
    while (result_ == Result::kIncomplete) {
        const size_t newline = received.find('\n', lineStart_);
        const size_t end = newline == std::string_view::npos ? received.size() : newline + 1;
        // Cut just past the limit, the library sees a request line that is too long.
        if (lines_ == 0 && end > kMaxRequestLineBytes) return refuse(kMaxRequestLineBytes + 1);
        if (end > kMaxHeadBytes) return refuse(lineStart_);
        if (newline == std::string_view::npos) break;
        // The library ends the headers at the first line that is a bare CRLF.
        if (lines_ > 0 && received.substr(lineStart_, end - lineStart_) == "\r\n") {
            length_ = end;
            result_ = Result::kComplete;
            break;
        }
        if (lines_ > kMaxHeaderLines) return refuse(lineStart_);
        ++lines_;
        lineStart_ = end;
    }
    return result_;
}

}  // namespace orvane::server
