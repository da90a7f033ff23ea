// Memory bounds of the tests, scaled to the build: a bound measured on an ordinary
// build would fail under the sanitizers' own overhead, and a bound loose enough for
// them would let a real leak through on the ordinary build.
#pragma once

#include "support/sanitized_build.h"

namespace orvane::testing {

// The growth in KiB that the same work may cause in this build when it may cause
// `plain` KiB in an ordinary one. AddressSanitizer pads every block (about twice
// the memory for small ones) and holds freed blocks back in its quarantine (256 MiB
// with the default options) before reusing them; ThreadSanitizer keeps several
// times the memory of the program's own data as shadow.
constexpr long MemoryBudgetKiB(long plain) {
#if defined(ORVANE_TEST_ASAN)
    return 2 * plain + 256 * 1024;
#elif defined(ORVANE_TEST_TSAN)
    return 5 * plain;
#else
    return plain;
#endif
}

}  // namespace orvane::testing
