/*
 * Formats printf-style text into strings and errors of whatever length the result needs.
 */
#include "base/error.h"

#include <cstdarg>
#include <cstdio>

namespace orvane::base {

namespace {

std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and leaves args for the real pass.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    // The extra byte is the terminator, which lands on the string's own closing null.
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    return out;
}

}  // namespace

std::string Sprintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = vformat(fmt, args);
    va_end(args);
    return out;
}

Error Errorf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    Error err(vformat(fmt, args));
    va_end(args);
    return err;
}

}  // namespace orvane::base
