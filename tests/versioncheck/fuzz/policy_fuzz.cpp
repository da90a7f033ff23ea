// The version policy document as the maker's server might send it: any bytes. A
// document that reads as a policy gives a status whose mode, blocking flag and
// texts agree, for the running version and for versions taken from the document
// itself; version comparison is a consistent order on whatever the versions hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fuzz_check.h"
#include "versioncheck/policy.h"

using namespace orvane;

namespace {

void checkStatus(const std::string& current, const versioncheck::Policy& policy) {
    const versioncheck::Status status = versioncheck::Evaluate(current, policy);
    FUZZ_CHECK(status.CurrentVersion == current);
    FUZZ_CHECK(!status.FailOpen);
    FUZZ_CHECK(status.UpdateURL == policy.StoreURL);
    if (status.Mode == versioncheck::kModeOK) {
        FUZZ_CHECK(!status.Blocking && status.Title.empty() && status.Message.empty());
        return;
    }
    FUZZ_CHECK(status.Mode == versioncheck::kModeMaintenance || status.Mode == versioncheck::kModeHardUpdate ||
               status.Mode == versioncheck::kModeSoftUpdate);
    FUZZ_CHECK(status.Blocking == (status.Mode != versioncheck::kModeSoftUpdate));
    FUZZ_CHECK(status.Blocking || !policy.MaintenanceMode);
    FUZZ_CHECK(!status.Title.empty() && !status.Message.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto policy = versioncheck::DecodePolicy(bytes);
    if (!policy) {
        FUZZ_CHECK(!policy.error().Message().empty());
        return 0;
    }
    std::vector<std::string> versions = {"1.2.2", policy->MinVersion, policy->Latest};
    versions.insert(versions.end(), policy->Blocked.begin(), policy->Blocked.end());
    for (const std::string& current : versions) checkStatus(current, *policy);

    for (const std::string& a : versions) {
        FUZZ_CHECK(versioncheck::CompareSemVer(a, a) == 0);
        for (const std::string& b : versions) {
            const int ab = versioncheck::CompareSemVer(a, b);
            FUZZ_CHECK(ab >= -1 && ab <= 1 && ab == -versioncheck::CompareSemVer(b, a));
        }
    }
    return 0;
}
