/*
 * Writes results and engine states as JSON for nlohmann's key-sorted and insertion-ordered types
 * alike, with each pair of to_json overloads, which the library finds by argument-dependent
 * lookup, sharing one template so that the keys cannot drift apart.
 */
#include "transcribe/engine.h"

namespace orvane::transcribe {
namespace {

template <class Json>
void resultToJSON(Json& j, const Result& result) {
    // Whatever j held before is dropped; in the ordered type the assignments below also fix the
    // order of the keys.
    j = Json::object();
    j["text"] = result.Text;
    j["language"] = result.Language;
    j["engine"] = result.Engine;
    j["model"] = result.Model;
    j["latency"] = static_cast<int64_t>(result.Latency.count());
    j["latency_ms"] = result.LatencyMs;
}

template <class Json>
void statusToJSON(Json& j, const EngineStatus& status) {
    j = Json::object();
    j["available"] = status.Available;
    j["engine_name"] = status.EngineName;
    j["accelerated"] = status.Accelerated;
    if (!status.ModelLoaded.empty()) j["model_loaded"] = status.ModelLoaded;
}

}  // namespace

void to_json(nlohmann::json& j, const Result& result) {
    resultToJSON(j, result);
}
void to_json(nlohmann::ordered_json& j, const Result& result) {
    resultToJSON(j, result);
}
void to_json(nlohmann::json& j, const EngineStatus& status) {
    statusToJSON(j, status);
}
void to_json(nlohmann::ordered_json& j, const EngineStatus& status) {
    statusToJSON(j, status);
}

}  // namespace orvane::transcribe
