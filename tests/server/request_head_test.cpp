// Where the service finds the end of a request head, and where it cuts one that is
// out of bounds so that the HTTP library refuses it.
#include "server/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::server::testing {
namespace {

using Result = HeadScanner::Result;

std::string headers(size_t count, size_t valueBytes = 1) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": " + std::string(valueBytes, 'v') + "\r\n";
    return text;
}

TEST(HeadScannerTest, FindsTheEndOrTheCut) {
    const std::string line = "GET /api/settings HTTP/1.1\r\n";
    const std::string longLine = "GET /" + std::string(kMaxRequestLineBytes, 'a') + " HTTP/1.1\r\n";
    const std::string hundred = line + headers(kMaxHeaderLines);
    const std::string big = line + headers(kMaxHeaderLines / 2, 2000);
    struct Case {
        const char* name;
        std::string bytes;
        Result result;
        size_t length;  // checked unless incomplete
    };
    const std::vector<Case> cases = {
        {"complete", line + "Host: x\r\n\r\n", Result::kComplete, line.size() + 11},
        {"body bytes after the head stay out", line + "\r\nbody", Result::kComplete, line.size() + 2},
        {"no empty line yet", line + "Host: x\r\n", Result::kIncomplete, 0},
        {"request line not ended", "GET /api/sett", Result::kIncomplete, 0},
        {"a bare LF line is no end, as for the library", line + "\n\r\n", Result::kComplete, line.size() + 3},
        {"request line at its limit", "GET /" + std::string(kMaxRequestLineBytes - 16, 'a') + " HTTP/1.1\r\n\r\n",
         Result::kComplete, kMaxRequestLineBytes + 2},
        {"request line past its limit", longLine, Result::kRefused, kMaxRequestLineBytes + 1},
        {"request line without a line end", std::string(kMaxRequestLineBytes + 1, 'a'), Result::kRefused,
         kMaxRequestLineBytes + 1},
        {"as many headers as allowed", hundred + "\r\n", Result::kComplete, hundred.size() + 2},
        {"one header too many", hundred + "X-last: v\r\n\r\n", Result::kRefused, hundred.size()},
        {"headers past the size limit", big + "\r\n", Result::kRefused, 0},
        {"an endless header line", line + "X: " + std::string(kMaxHeadBytes, 'v'), Result::kRefused, line.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeadScanner scanner;
        EXPECT_EQ(scanner.Scan(c.bytes), c.result);
        if (c.result == Result::kComplete) {
            EXPECT_EQ(scanner.Length(), c.length);
        }
        if (c.result == Result::kRefused) {
            // The cut keeps whole lines (or a request line just past its limit), never
            // more than the bounds allow.
            EXPECT_LE(scanner.Length(), kMaxHeadBytes);
            if (c.length != 0) {
                EXPECT_EQ(scanner.Length(), c.length);
            }
        }
    }
}

TEST(HeadScannerTest, SeesTheSameHeadWhateverTheBytesArriveIn) {
    const std::string head = "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 2\r\n\r\n{}";
    for (size_t step : {size_t{1}, size_t{2}, size_t{7}, head.size()}) {
        SCOPED_TRACE(step);
        HeadScanner scanner;
        Result result = Result::kIncomplete;
        for (size_t end = step; result == Result::kIncomplete; end = std::min(end + step, head.size())) {
            result = scanner.Scan(std::string_view(head).substr(0, end));
            if (end == head.size()) break;
        }
        EXPECT_EQ(result, Result::kComplete);
        EXPECT_EQ(scanner.Length(), head.size() - 2);
    }
}

}  // namespace
}  // namespace orvane::server::testing
