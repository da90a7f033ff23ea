// Test helper run as a separate process, so that a tracer can watch the system calls
// of one atomic write: atomic_write_probe <path> <text> writes text to path.
#include <cstdio>

#include "base/json_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <path> <text>\n", argv[0]);
        return 2;
    }
    auto written = orvane::base::writeFileAtomic(argv[1], argv[2]);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().Message().c_str());
        return 1;
    }
    return 0;
}
