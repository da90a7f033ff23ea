#include "config/codec.h"

#include <gtest/gtest.h>

#include "base/json_file.h"

namespace orvane::config {
namespace {

// A record in which every field differs from its default and every list has items.
Config populated() {
    Config c;
    c.TriggerKey = "fn";
    c.HoldDelayMs = 90;
    c.MinRecordMs = 130;
    c.MaxRecordSeconds = 40;
    c.DoubleTapHandsFree = false;
    c.SmartChordCancellation = false;
    c.InputDeviceID = "alsa_input.usb";
    c.SoundEffects = false;
    c.TrimSilence = false;
    c.Engine = "groq";
    c.LocalModelID = "ggml-small.bin";
    c.Language = "de";
    c.UseGPU = false;
    c.CloudEndpoint = "https://example.invalid/v1/audio/transcriptions";
    c.CloudModel = "whisper-1";
    c.ModelSearchDirs = {"/opt/models", "rel"};
    c.CleanupMode = "raw";
    c.RemoveFillers = false;
    c.SmartMidSentenceCasing = false;
    c.AIProvider = "openai";
    c.AIEndpoint = "http://localhost:1/chat";
    c.AIModel = "m";
    c.Dictionary = {{"d1", "jason", "JSON", true}, {"d2", "k eight s", "k8s", false}};
    c.Snippets = {{"s1", "my address", "1 Main St\nSpringfield"}};
    c.AutoPaste = false;
    c.RestoreClipboard = false;
    c.PasteRestoreDelayMs = 70;
    c.KeystrokeFallback = true;
    c.HudPosition = "top";
    c.HudLiveWords = false;
    c.Theme = "dark";
    c.UIStyle = "classic";
    c.LaunchAtLogin = false;
    c.HistoryEnabled = false;
    c.HistoryLimit = 11;
    c.OnboardingCompleted = true;
    c.AutoCheckUpdates = false;
    c.UpdateCheckPrompted = true;
    c.ExperimentalFeatures = true;
    return c;
}

template <class Json>
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(EncodeJSONTest, WritesEveryKeyInFieldOrder) {
    auto encoded = EncodeJSON(populated());
    EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"trigger_key",
                                                         "hold_delay_ms",
                                                         "min_record_ms",
                                                         "max_record_seconds",
                                                         "double_tap_hands_free",
                                                         "smart_chord_cancellation",
                                                         "input_device_id",
                                                         "sound_effects",
                                                         "trim_silence",
                                                         "engine",
                                                         "local_model_id",
                                                         "language",
                                                         "use_gpu",
                                                         "cloud_endpoint",
                                                         "cloud_model",
                                                         "model_search_dirs",
                                                         "cleanup_mode",
                                                         "remove_fillers",
                                                         "smart_mid_sentence_casing",
                                                         "ai_provider",
                                                         "ai_endpoint",
                                                         "ai_model",
                                                         "dictionary",
                                                         "snippets",
                                                         "auto_paste",
                                                         "restore_clipboard",
                                                         "paste_restore_delay_ms",
                                                         "keystroke_fallback",
                                                         "hud_position",
                                                         "hud_live_words",
                                                         "theme",
                                                         "ui_style",
                                                         "launch_at_login",
                                                         "history_enabled",
                                                         "history_limit",
                                                         "onboarding_completed",
                                                         "auto_check_updates",
                                                         "update_check_prompted",
                                                         "experimental_features"}));
    EXPECT_EQ(keysOf(encoded["dictionary"][0]),
              (std::vector<std::string>{"id", "spoken", "written", "case_sensitive"}));
    EXPECT_EQ(keysOf(encoded["snippets"][0]), (std::vector<std::string>{"id", "trigger", "expansion"}));
}

TEST(EncodeJSONTest, DefaultsAsTheSettingsFileShowsThem) {
    EXPECT_EQ(base::EncodeIndented(EncodeJSON(Default())),
              R"({
  "trigger_key": "ctrl_either",
  "hold_delay_ms": 150,
  "min_record_ms": 250,
  "max_record_seconds": 300,
  "double_tap_hands_free": true,
  "smart_chord_cancellation": true,
  "input_device_id": "",
  "sound_effects": true,
  "trim_silence": true,
  "engine": "local",
  "local_model_id": "ggml-base.en.bin",
  "language": "en",
  "use_gpu": true,
  "cloud_endpoint": "https://api.groq.com/openai/v1/audio/transcriptions",
  "cloud_model": "whisper-large-v3-turbo",
  "model_search_dirs": [],
  "cleanup_mode": "clean",
  "remove_fillers": true,
  "smart_mid_sentence_casing": true,
  "ai_provider": "ollama",
  "ai_endpoint": "http://127.0.0.1:11434/v1/chat/completions",
  "ai_model": "studio-small:latest",
  "dictionary": [],
  "snippets": [],
  "auto_paste": true,
  "restore_clipboard": true,
  "paste_restore_delay_ms": 160,
  "keystroke_fallback": false,
  "hud_position": "bottom",
  "hud_live_words": true,
  "theme": "system",
  "ui_style": "glass",
  "launch_at_login": true,
  "history_enabled": true,
  "history_limit": 500,
  "onboarding_completed": false,
  "auto_check_updates": true,
  "update_check_prompted": false,
  "experimental_features": false
})");
}

TEST(DecodeJSONTest, RoundTripsEveryField) {
    const Config c = populated();
    auto decoded = DecodeJSON(base::EncodeIndented(EncodeJSON(c)));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(*decoded, c);
}

TEST(DecodeJSONTest, MissingKeysKeepDefaultsAndNothingIsRepaired) {
    auto decoded = DecodeJSON(R"({"hold_delay_ms": 20})");
    ASSERT_TRUE(decoded) << decoded.error().Message();
    Config want = Default();
    want.HoldDelayMs = 20;
    EXPECT_EQ(*decoded, want);
}

TEST(DecodeJSONTest, UnknownKeysAreIgnored) {
    auto decoded = DecodeJSON(R"({"theme": "dark", "future_setting": {"x": [1, 2]}, "Theme": 5,
                                  "dictionary": [{"spoken": "a", "written": "b", "extra": null}]})");
    ASSERT_TRUE(decoded) << decoded.error().Message();
    Config want = Default();
    want.Theme = "dark";
    want.Dictionary = {{"", "a", "b", false}};
    EXPECT_EQ(*decoded, want);
}

TEST(DecodeJSONTest, NullKeepsTheValueUnderneathAndEmptiesLists) {
    auto decoded = DecodeJSON(R"({"language": null, "hold_delay_ms": null, "use_gpu": null,
                                  "model_search_dirs": null, "dictionary": null, "snippets": null,
                                  "ai_endpoint": null})");
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(*decoded, Default());

    Config over = populated();
    auto r = DecodeJSON(nlohmann::json::parse(R"({"dictionary": null, "snippets": [null, {"id": null}],
                                                  "trigger_key": null})"),
                        over);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Dictionary.empty());
    EXPECT_EQ(r->Snippets, (std::vector<SnippetEntry>{{}, {}}));
    EXPECT_EQ(r->TriggerKey, "fn");
}

TEST(DecodeJSONTest, DecodesOverAnEmptyRecord) {
    // A whole-record replacement starts from empty values; Validate fills numbers and enums.
    auto r = DecodeJSON(nlohmann::json::parse(R"({"language": "fr", "auto_paste": true})"), Config{});
    ASSERT_TRUE(r) << r.error().Message();
    Config want{};
    want.Language = "fr";
    want.AutoPaste = true;
    EXPECT_EQ(*r, want);
}

TEST(DecodeJSONTest, AcceptsTheWholeInt64Range) {
    auto r = DecodeJSON(R"({"hold_delay_ms": -9223372036854775808, "history_limit": 9223372036854775807})");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->HoldDelayMs, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(r->HistoryLimit, std::numeric_limits<int64_t>::max());
}

TEST(DecodeJSONTest, RejectsWrongTypesNamingTheKey) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"hold_delay_ms": "150"})", R"(invalid value for "hold_delay_ms": expected an integer, got a string)"},
        {R"({"hold_delay_ms": 1.5})", R"(invalid value for "hold_delay_ms": expected an integer, got 1.5)"},
        {R"({"hold_delay_ms": 1e2})", R"(invalid value for "hold_delay_ms": expected an integer, got 100.0)"},
        {R"({"history_limit": 9223372036854775808})",
         R"(invalid value for "history_limit": 9223372036854775808 does not fit a 64-bit integer)"},
        {R"({"history_limit": -9223372036854775809})",
         R"(invalid value for "history_limit": expected an integer, got -9.223372036854776e+18)"},
        {R"({"min_record_ms": true})", R"(invalid value for "min_record_ms": expected an integer, got a boolean)"},
        {R"({"use_gpu": 1})", R"(invalid value for "use_gpu": expected a boolean, got a number)"},
        {R"({"use_gpu": "true"})", R"(invalid value for "use_gpu": expected a boolean, got a string)"},
        {R"({"hud_live_words": "false"})", R"(invalid value for "hud_live_words": expected a boolean, got a string)"},
        {R"({"language": true})", R"(invalid value for "language": expected a string, got a boolean)"},
        {R"({"engine": ["local"]})", R"(invalid value for "engine": expected a string, got an array)"},
        {R"({"model_search_dirs": "/opt"})",
         R"(invalid value for "model_search_dirs": expected an array, got a string)"},
        {R"({"model_search_dirs": ["/a", 1]})",
         R"(invalid value for "model_search_dirs[1]": expected a string, got a number)"},
        {R"({"dictionary": {}})", R"(invalid value for "dictionary": expected an array, got an object)"},
        {R"({"dictionary": [{"spoken": 3}]})",
         R"(invalid value for "dictionary[0].spoken": expected a string, got a number)"},
        {R"({"dictionary": [{}, {"case_sensitive": "yes"}]})",
         R"(invalid value for "dictionary[1].case_sensitive": expected a boolean, got a string)"},
        {R"({"snippets": ["x"]})", R"(invalid value for "snippets[0]": expected an object, got a string)"},
        {R"({"snippets": [{"expansion": {}}]})",
         R"(invalid value for "snippets[0].expansion": expected a string, got an object)"},
        {"[]", "settings must be a JSON object, got an array"},
        {"null", "settings must be a JSON object, got null"},
        {"42", "settings must be a JSON object, got a number"},
        {R"("x")", "settings must be a JSON object, got a string"},
    };
    for (const auto& [doc, want] : cases) {
        auto r = DecodeJSON(doc);
        ASSERT_FALSE(r) << doc;
        EXPECT_EQ(r.error().Message(), want) << doc;
    }
}

TEST(DecodeJSONTest, SyntaxErrorsCarryTheParserMessage) {
    for (const char* doc : {"", "{", R"({"theme": "dark",})", "{} {}", "{\"language\": \"\xff\"}"}) {
        auto r = DecodeJSON(doc);
        ASSERT_FALSE(r) << doc;
        EXPECT_TRUE(r.error().Message().starts_with("parse error at line 1, column ")) << r.error().Message();
    }
}

}  // namespace
}  // namespace orvane::config
