/*
 * Turns the policy's JSON text into a Policy, weighs the running version against it and writes the
 * resulting Status back out as JSON. DecodePolicy accepts or rejects the document as a whole;
 * Evaluate then picks a single mode, with the gravest case tested first. Both of its version tests
 * rest on CleanVersion, directly for the blocked list and through CompareSemVer for the minimum
 * and the latest. Nothing here keeps state between calls.
 */
#include "versioncheck/policy.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ranges>

#include "base/utf8.h"

namespace orvane::versioncheck {
namespace {

// Shared by both to_json overloads. ordered_json keeps keys in the order of insertion, so the
// order of these assignments is the order of the output; plain json sorts its keys instead.
template <class Json>
void statusToJSON(Json& j, const Status& status) {
    j = Json::object();
    j["current_version"] = status.CurrentVersion;
    j["mode"] = status.Mode;
    j["blocking"] = status.Blocking;
    if (!status.Title.empty()) j["title"] = status.Title;
    if (!status.Message.empty()) j["message"] = status.Message;
    if (!status.LatestVersion.empty()) j["latest_version"] = status.LatestVersion;
    if (!status.UpdateURL.empty()) j["update_url"] = status.UpdateURL;
    if (!status.CheckedAt.empty()) j["checked_at"] = status.CheckedAt;
    if (status.FailOpen) j["fail_open"] = true;
}

// An absent or null field leaves out as it was, so the default in Policy stands. The readers share
// this rule, and only a value of the wrong type is an error.
base::Expected<void> readString(const nlohmann::json& doc, const char* key, std::string& out) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::Fail(base::Errorf("policy field %s is not a string", key));
    out = it->get<std::string>();
    return base::Ok();
}

base::Expected<void> readBool(const nlohmann::json& doc, const char* key, bool& out) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return base::Ok();
    if (!it->is_boolean()) return base::Fail(base::Errorf("policy field %s is not a boolean", key));
    out = it->get<bool>();
    return base::Ok();
}

// One item that is not a string fails the whole list. Items before it have already been appended
// to out by then, which does no harm because DecodePolicy drops the Policy on any error.
base::Expected<void> readStrings(const nlohmann::json& doc, const char* key, std::vector<std::string>& out) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return base::Ok();
    const auto wrong = base::Errorf("policy field %s is not a list of strings", key);
    if (!it->is_array()) return base::Fail(wrong);
    for (const auto& item : *it) {
        if (!item.is_string()) return base::Fail(wrong);
        out.push_back(item.get<std::string>());
    }
    return base::Ok();
}

// A configured text when it has more than white space, the built-in one otherwise.
std::string orDefault(const std::string& configured, const char* fallback) {
    // Trimming only decides whether there is any text; a configured text is returned with its
    // outer white space intact.
    return base::TrimSpace(configured).empty() ? std::string(fallback) : configured;
}

// The whole part must be digits, so "3rc", an empty part and a number too large for int64_t all
// give 0. A minus sign does not get this far, because CleanVersion cuts the text there.
int64_t versionNumber(std::string_view part) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return 0;
    return value;
}

// Splits the cleaned text at its dots: "v1.2.2-beta" gives 1, 2, 2 and "1..2" gives 1, 0, 2. The
// pieces are views into cleaned, which therefore has to outlive the loop.
std::vector<int64_t> versionNumbers(std::string_view version) {
    const std::string cleaned = CleanVersion(version);
    std::vector<int64_t> numbers;
    for (const auto part : std::views::split(std::string_view(cleaned), '.'))
        numbers.push_back(versionNumber(std::string_view(part.begin(), part.end())));
    return numbers;
}

}  // namespace

void to_json(nlohmann::json& j, const Status& status) {
    statusToJSON(j, status);
}
void to_json(nlohmann::ordered_json& j, const Status& status) {
    statusToJSON(j, status);
}

base::Expected<Policy> DecodePolicy(std::string_view body) {
    const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return base::Fail("policy is not valid JSON");
    if (!doc.is_object()) return base::Fail("policy is not a JSON object");
    Policy policy;
    // The braced list is evaluated from first to last before the loop starts, so every field is
    // read even after a failure, and the error returned is the first in this order.
    for (const auto& read : {
             readString(doc, "app_id", policy.AppID),
             readString(doc, "min_supported_version", policy.MinVersion),
             readString(doc, "latest_version", policy.Latest),
             readStrings(doc, "blocked_versions", policy.Blocked),
             readBool(doc, "maintenance_mode", policy.MaintenanceMode),
             readString(doc, "maintenance_title", policy.MaintenanceTitle),
             readString(doc, "maintenance_message", policy.MaintenanceMessage),
             readString(doc, "store_url_fallback", policy.StoreURL),
             readString(doc, "hard_update_title", policy.HardTitle),
             readString(doc, "hard_update_message", policy.HardMessage),
             readString(doc, "soft_update_title", policy.SoftTitle),
             readString(doc, "soft_update_message", policy.SoftMessage),
         }) {
        if (!read) return base::Fail(read.error());
    }
    return policy;
}

Status Evaluate(const std::string& current, const Policy& policy) {
    Status status{
        .CurrentVersion = current,
        .Mode = kModeOK,
        .Blocking = false,
        .Title = "",
        .Message = "",
        .LatestVersion = policy.Latest,
        .UpdateURL = policy.StoreURL,
        .CheckedAt = "",
        .FailOpen = false,
    };
    // Maintenance returns before any version is looked at, so it blocks an up-to-date version too.
    if (policy.MaintenanceMode) {
        status.Mode = kModeMaintenance;
        status.Blocking = true;
        status.Title = orDefault(policy.MaintenanceTitle, "Scheduled Maintenance");
        status.Message = orDefault(policy.MaintenanceMessage,
                                   "Orvane services are undergoing scheduled maintenance. Please check back shortly.");
        return status;
    }

    const std::string cleaned = CleanVersion(current);
    // Blocked entries are compared as cleaned text, not as numbers: "v1.2.2" matches a running
    // "1.2.2-beta", but "1.2" does not match "1.2.0". The minimum is compared by number, and a
    // version equal to it passes.
    const bool listed = std::ranges::any_of(
        policy.Blocked, [&](const std::string& blocked) { return CleanVersion(blocked) == cleaned; });
    if (listed || (!policy.MinVersion.empty() && CompareSemVer(current, policy.MinVersion) == -1)) {
        status.Mode = kModeHardUpdate;
        status.Blocking = true;
        status.Title = orDefault(policy.HardTitle, "Update Required");
        status.Message =
            orDefault(policy.HardMessage, "This version of Orvane is no longer supported. Please update to continue.");
        return status;
    }

    // Blocking stays false here, so this case is only a notice. With 1.2.2 running and 1.10.0 as
    // the latest, 2 is less than 10 and the mode becomes "soft_update".
    if (!policy.Latest.empty() && CompareSemVer(current, policy.Latest) == -1) {
        status.Mode = kModeSoftUpdate;
        status.Title = orDefault(policy.SoftTitle, "Update Available");
        status.Message = orDefault(policy.SoftMessage, "A newer version of Orvane is available.");
    }
    return status;
}

std::string CleanVersion(std::string_view version) {
    std::string cleaned = base::TrimSpace(version);
    // The prefix is looked for after trimming and in this order, so "vV1.2" loses both letters
    // while "Vv1.2" keeps its "v".
    if (cleaned.starts_with('v')) cleaned.erase(0, 1);
    if (cleaned.starts_with('V')) cleaned.erase(0, 1);
    if (const auto cut = cleaned.find_first_of("-+"); cut != std::string::npos) cleaned.resize(cut);
    return cleaned;
}

int CompareSemVer(std::string_view a, std::string_view b) {
    const auto left = versionNumbers(a);
    const auto right = versionNumbers(b);
    // The first pair that differs decides. The shorter list is padded with zeros, so "1.2" equals
    // "1.2.0" and is below "1.2.1".
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const int64_t x = i < left.size() ? left[i] : 0;
        const int64_t y = i < right.size() ? right[i] : 0;
        if (x < y) return -1;
        if (x > y) return 1;
    }
    return 0;
}

}  // namespace orvane::versioncheck
