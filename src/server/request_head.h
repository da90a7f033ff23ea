// Where a request head ends, found before the HTTP library sees any of it. The
// library reads the request line and the headers without a bound, so the server
// collects each head itself, within the bounds below, and hands the library only a
// head that is complete, or one cut where the library refuses it on its own. This
// only finds line ends, as the library does; the parsing is the library's.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::server {

// The request line with its line end; the library answers a longer one with 414.
inline constexpr size_t kMaxRequestLineBytes = 8192;
// Header lines after the request line.
inline constexpr size_t kMaxHeaderLines = 100;
// The whole head: request line, headers and the empty line.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// Follows one connection's head as its bytes come in; not thread-safe.
class HeadScanner {
public:
    enum class Result {
        kIncomplete,  // more bytes are needed
        kComplete,    // Length() bytes are the head, up to its empty line
        kRefused,     // a bound was passed: hand over Length() bytes and nothing more
    };

    // Looks at everything received so far: the bytes of the earlier calls with the
    // new ones after them. Once complete or refused the result stays.
    Result Scan(std::string_view received);

    // The head's length when complete. When refused, the length of a prefix the
    // library refuses by itself: a request line cut past its limit (414), or the
    // lines before the first one out of bounds, ending before the head does (400).
    size_t Length() const { return length_; }

private:
    Result refuse(size_t length);

    Result result_ = Result::kIncomplete;
    size_t lineStart_ = 0;  // where the line not yet ended begins
    size_t lines_ = 0;      // lines ended so far, the request line included
    size_t length_ = 0;
};

}  // namespace orvane::server
