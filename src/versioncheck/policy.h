// The maker's version policy and what it means for the running version: pure
// functions and plain values, safe on any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::versioncheck {

// "ok", "maintenance", "hard_update" or "soft_update", compared exactly.
using Mode = std::string;
inline constexpr const char* kModeOK = "ok";
inline constexpr const char* kModeMaintenance = "maintenance";
inline constexpr const char* kModeHardUpdate = "hard_update";
inline constexpr const char* kModeSoftUpdate = "soft_update";

// The outcome of a check. JSON keys in order: current_version, mode, blocking,
// title, message, latest_version, update_url, checked_at (each left out when
// empty), fail_open (left out when false).
struct Status {
    std::string CurrentVersion;
    versioncheck::Mode Mode = kModeOK;
    bool Blocking = false;  // dictation is refused
    std::string Title;
    std::string Message;
    std::string LatestVersion;
    std::string UpdateURL;
    std::string CheckedAt;  // RFC 3339 with seconds and the local UTC offset
    bool FailOpen = false;  // the policy could not be fetched or read
};

void to_json(nlohmann::json& j, const Status& status);
void to_json(nlohmann::ordered_json& j, const Status& status);

// The fetched document; keys other than these are ignored.
struct Policy {
    std::string AppID;                 // app_id
    std::string MinVersion;            // min_supported_version
    std::string Latest;                // latest_version
    std::vector<std::string> Blocked;  // blocked_versions
    bool MaintenanceMode = false;      // maintenance_mode
    std::string MaintenanceTitle;      // maintenance_title
    std::string MaintenanceMessage;    // maintenance_message
    std::string StoreURL;              // store_url_fallback
    std::string HardTitle;             // hard_update_title
    std::string HardMessage;           // hard_update_message
    std::string SoftTitle;             // soft_update_title
    std::string SoftMessage;           // soft_update_message
};

// Reads one JSON object as a Policy. Null values count as absent; a value of the
// wrong type, a body that is not one JSON object, or trailing text is an error.
base::Expected<Policy> DecodePolicy(std::string_view body);

// What the policy means for the current version: maintenance first, then blocked
// or below the minimum (hard update), then below the latest (soft update), else ok.
Status Evaluate(const std::string& current, const Policy& policy);

// Trims white space, drops one leading "v" and then one leading "V", and cuts
// everything from the first "-" or "+" on: " v1.2.2-beta " gives "1.2.2".
std::string CleanVersion(std::string_view version);

// -1, 0 or 1. Both versions are cleaned and compared number by number; a missing
// number counts as 0 and so does a part that is not a decimal integer.
int CompareSemVer(std::string_view a, std::string_view b);

}  // namespace orvane::versioncheck
