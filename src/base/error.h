// Failures as values. An Error carries the exact message text that the user, the
// dashboard or the HTTP API sees; no exception crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orvane::base {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}

    const std::string& Message() const { return message; }
    bool operator==(const Error&) const = default;
};

// printf-style formatting; message texts are written with the same "%s" and
// "%d" slots that the user-visible texts use.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

template <class T>
using Expected = std::expected<T, Error>;

// The success value of an Expected<void>.
inline Expected<void> Ok() {
    return {};
}

inline std::unexpected<Error> Fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error error) {
    return std::unexpected(std::move(error));
}

}  // namespace orvane::base
