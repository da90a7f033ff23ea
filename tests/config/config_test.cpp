/*
 * Checks how a settings record is repaired, what the defaults hold, and how search folders,
 * language codes and data paths are worked out. Repair is tested by table: a row edits one copy of
 * Default() with set and a second copy with expect, only the first goes through Validate, and the
 * two records are then compared as wholes. A further test repairs an empty record. The tests that
 * resolve folders point environment variables into a temp folder before calling the code, because
 * the results depend on them.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "support/temp_dir.h"

namespace orvane::config {
namespace {

using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;

// Both callbacks start from a fresh Default(), so expect has to write the final value even when
// set's value should survive. HoldLowBound writes 80 in both; with an empty expect the wanted
// record would hold the default 150 and the row would fail.
struct RepairCase {
    const char* name;
    std::function<void(Config&)> set;     // applied to Default() before Validate
    std::function<void(Config&)> expect;  // applied to Default() to form the expected record
};

class ValidateTest : public ::testing::TestWithParam<RepairCase> {};

TEST_P(ValidateTest, RepairsOnlyWhatIsOutOfBounds) {
    Config c = Default();
    GetParam().set(c);
    c.Validate();
    Config want = Default();
    GetParam().expect(want);
    EXPECT_EQ(c, want);
}

// The ends of the 64-bit range must be clamped like other values: a MaxRecordSeconds of kMax
// becomes 900 and a HistoryLimit of kMin becomes 10.
const int64_t kMin = std::numeric_limits<int64_t>::min();
const int64_t kMax = std::numeric_limits<int64_t>::max();

// Fields that repair never looks at, set to values it could be tempted to change.
void setUncheckedFields(Config& c) {
    // The row that uses this function passes it as both set and expect, so it holds only if
    // Validate returns these values exactly as written here.
    c.CloudEndpoint = "not a url";
    c.AIEndpoint = "";
    c.AIProvider = "";
    c.AIModel = "";
    c.CloudModel = "";
    c.InputDeviceID = "dev";
    c.UseGPU = false;
    c.AutoPaste = false;
    c.ExperimentalFeatures = true;
    c.Dictionary = {{"1", "foo", "Foo", true}};
    c.Snippets = {{"2", "sig", "Regards"}};
}

// Zero counts as not set and takes the default, while other numbers out of range move to the
// nearer bound: for HoldDelayMs 0 gives 150, -5 and 20 give 80, 1000 gives 400. Trigger and
// cleanup names are matched exactly, so "Ctrl_Either" and " fn" fall back to the default. The
// model and language are replaced only when empty. A row's name becomes part of the test's name,
// so it has to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateTest,
    ::testing::Values(
        RepairCase{"DefaultsStay", [](Config&) {}, [](Config&) {}},
        RepairCase{"HoldZero", [](Config& c) { c.HoldDelayMs = 0; }, [](Config& c) { c.HoldDelayMs = 150; }},
        RepairCase{"HoldAbove", [](Config& c) { c.HoldDelayMs = 1000; }, [](Config& c) { c.HoldDelayMs = 400; }},
        RepairCase{"HoldNegative", [](Config& c) { c.HoldDelayMs = -5; }, [](Config& c) { c.HoldDelayMs = 80; }},
        RepairCase{"HoldBelow", [](Config& c) { c.HoldDelayMs = 20; }, [](Config& c) { c.HoldDelayMs = 80; }},
        RepairCase{"HoldLowBound", [](Config& c) { c.HoldDelayMs = 80; }, [](Config& c) { c.HoldDelayMs = 80; }},
        RepairCase{"HoldHighBound", [](Config& c) { c.HoldDelayMs = 400; }, [](Config& c) { c.HoldDelayMs = 400; }},
        RepairCase{"MinRecordZero", [](Config& c) { c.MinRecordMs = 0; }, [](Config& c) { c.MinRecordMs = 250; }},
        RepairCase{"MinRecordBelow", [](Config& c) { c.MinRecordMs = 119; }, [](Config& c) { c.MinRecordMs = 120; }},
        RepairCase{"MinRecordAbove", [](Config& c) { c.MinRecordMs = 1001; }, [](Config& c) { c.MinRecordMs = 1000; }},
        RepairCase{"MaxRecordZero", [](Config& c) { c.MaxRecordSeconds = 0; },
                   [](Config& c) { c.MaxRecordSeconds = 300; }},
        RepairCase{"MaxRecordBelow", [](Config& c) { c.MaxRecordSeconds = 10; },
                   [](Config& c) { c.MaxRecordSeconds = 30; }},
        RepairCase{"MaxRecordAbove", [](Config& c) { c.MaxRecordSeconds = kMax; },
                   [](Config& c) { c.MaxRecordSeconds = 900; }},
        RepairCase{"PasteDelayZero", [](Config& c) { c.PasteRestoreDelayMs = 0; },
                   [](Config& c) { c.PasteRestoreDelayMs = 160; }},
        RepairCase{"PasteDelayBelow", [](Config& c) { c.PasteRestoreDelayMs = 1; },
                   [](Config& c) { c.PasteRestoreDelayMs = 60; }},
        RepairCase{"PasteDelayAbove", [](Config& c) { c.PasteRestoreDelayMs = 1501; },
                   [](Config& c) { c.PasteRestoreDelayMs = 1500; }},
        RepairCase{"HistoryLimitZero", [](Config& c) { c.HistoryLimit = 0; }, [](Config& c) { c.HistoryLimit = 500; }},
        RepairCase{"HistoryLimitBelow", [](Config& c) { c.HistoryLimit = 7; }, [](Config& c) { c.HistoryLimit = 10; }},
        RepairCase{"HistoryLimitAbove", [](Config& c) { c.HistoryLimit = 9000; },
                   [](Config& c) { c.HistoryLimit = 5000; }},
        RepairCase{"HistoryLimitMostNegative", [](Config& c) { c.HistoryLimit = kMin; },
                   [](Config& c) { c.HistoryLimit = 10; }},
        RepairCase{"TriggerWrongCase", [](Config& c) { c.TriggerKey = "Ctrl_Either"; },
                   [](Config& c) { c.TriggerKey = "ctrl_either"; }},
        RepairCase{"TriggerAllowed", [](Config& c) { c.TriggerKey = "option_right"; },
                   [](Config& c) { c.TriggerKey = "option_right"; }},
        RepairCase{"TriggerPadded", [](Config& c) { c.TriggerKey = " fn"; },
                   [](Config& c) { c.TriggerKey = "ctrl_either"; }},
        RepairCase{"EngineUnknown", [](Config& c) { c.Engine = "whisper"; }, [](Config& c) { c.Engine = "local"; }},
        RepairCase{"EngineAllowed", [](Config& c) { c.Engine = "custom"; }, [](Config& c) { c.Engine = "custom"; }},
        RepairCase{"ModelEmpty", [](Config& c) { c.LocalModelID = ""; },
                   [](Config& c) { c.LocalModelID = "ggml-base.en.bin"; }},
        RepairCase{"ModelOutsideCatalogueStays", [](Config& c) { c.LocalModelID = "mine.bin"; },
                   [](Config& c) { c.LocalModelID = "mine.bin"; }},
        RepairCase{"LanguageEmpty", [](Config& c) { c.Language = ""; }, [](Config& c) { c.Language = "en"; }},
        RepairCase{"LanguageNotTrimmed", [](Config& c) { c.Language = " de "; },
                   [](Config& c) { c.Language = " de "; }},
        RepairCase{"CleanupWrongCase", [](Config& c) { c.CleanupMode = "Raw"; },
                   [](Config& c) { c.CleanupMode = "clean"; }},
        RepairCase{"CleanupAllowed", [](Config& c) { c.CleanupMode = "ai_polish"; },
                   [](Config& c) { c.CleanupMode = "ai_polish"; }},
        RepairCase{"HudUnknown", [](Config& c) { c.HudPosition = "left"; },
                   [](Config& c) { c.HudPosition = "bottom"; }},
        RepairCase{"HudAllowed", [](Config& c) { c.HudPosition = "hidden"; },
                   [](Config& c) { c.HudPosition = "hidden"; }},
        RepairCase{"ThemeEmpty", [](Config& c) { c.Theme = ""; }, [](Config& c) { c.Theme = "system"; }},
        RepairCase{"ThemeAllowed", [](Config& c) { c.Theme = "dark"; }, [](Config& c) { c.Theme = "dark"; }},
        RepairCase{"StyleUnknown", [](Config& c) { c.UIStyle = "modern"; }, [](Config& c) { c.UIStyle = "glass"; }},
        RepairCase{"StyleAllowed", [](Config& c) { c.UIStyle = "classic"; }, [](Config& c) { c.UIStyle = "classic"; }},
        RepairCase{"ModelDirsCleaned",
                   [](Config& c) {
                       // Trimming and cleaning turn the first entry into "/a/b", the second then
                       // repeats it, and "." and "" are dropped, which leaves one folder.
                       c.ModelSearchDirs = {" /a//b/ ", "/a/b", ".", ""};
                   },
                   [](Config& c) { c.ModelSearchDirs = {"/a/b"}; }},
        // Everything else is taken over unchanged, empty or not.
        RepairCase{"OtherFieldsUntouched", setUncheckedFields, setUncheckedFields}),
    [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

TEST(ValidateZeroRecordTest, NumbersAndEnumsTakeDefaultsWhileOtherFieldsStayEmpty) {
    Config c{};
    c.Validate();
    // Repair is not a merge with Default(): a field that is not set on want below must come out as
    // Config{} left it, so CloudEndpoint does not gain the default address.
    Config want{};
    want.TriggerKey = "ctrl_either";
    want.HoldDelayMs = 150;
    want.MinRecordMs = 250;
    want.MaxRecordSeconds = 300;
    want.Engine = "local";
    want.LocalModelID = "ggml-base.en.bin";
    want.Language = "en";
    want.CleanupMode = "clean";
    want.PasteRestoreDelayMs = 160;
    want.HudPosition = "bottom";
    want.Theme = "system";
    want.UIStyle = "glass";
    want.HistoryLimit = 500;
    EXPECT_EQ(c, want);
}

TEST(DefaultTest, EndpointsAndEmptyLists) {
    Config c = Default();
    EXPECT_EQ(c.CloudEndpoint, "https://api.groq.com/openai/v1/audio/transcriptions");
    EXPECT_EQ(c.AIEndpoint, "http://127.0.0.1:11434/v1/chat/completions");
    EXPECT_TRUE(c.ModelSearchDirs.empty());
    EXPECT_TRUE(c.Dictionary.empty());
    EXPECT_TRUE(c.Snippets.empty());
    // The defaults must pass through Validate unchanged. The repair table builds on this, since
    // its rows expect nothing to move beyond what expect writes.
    Config validated = c;
    validated.Validate();
    EXPECT_EQ(validated, c);
}

TEST(NormalizeModelSearchDirsTest, ExpandsHomeCleansAndDropsDuplicates) {
    TempDir tmp;
    const std::string home = (tmp / "home").string();
    ScopedEnv env("HOME", home);
    // The first entry is trimmed, its ~ becomes HOME and its last slash goes; the second gives the
    // same path and is dropped as a duplicate. The ".." in the last one removes x, giving
    // "/opt/y".
    EXPECT_EQ(NormalizeModelSearchDirs({" ~/Models/ ", "~/Models", "", ".", "/opt//x/../y"}),
              (std::vector<std::string>{home + "/Models", "/opt/y"}));
    // A ~ stands for home only when alone or followed by a slash or backslash, so "~user/x" stays
    // as it is. Relative entries are cleaned but not made absolute.
    EXPECT_EQ(NormalizeModelSearchDirs({"~", "~\\sub", "rel/./dir/", "~user/x"}),
              (std::vector<std::string>{home, home + "/sub", "rel/dir", "~user/x"}));
    EXPECT_TRUE(NormalizeModelSearchDirs({}).empty());
}

TEST(LanguageShortCodeTest, TrimsAndUpperCases) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "AUTO"}, {"auto", "AUTO"}, {" \t\n", "AUTO"}, {"zh", "ZH"}, {" de ", "DE"}, {"sv", "SV"}, {"Pt", "PT"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(LanguageShortCode(in), want) << "code \"" << in << "\"";
}

struct DataDirCase {
    const char* name;
    std::optional<std::string> orvane;
    std::optional<std::string> xdg;
    std::string want;  // "$HOME" and "$TMP" stand for the test's folders
};

class AppDataDirTest : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(AppDataDirTest, ResolvesDataFolderAndFilesInIt) {
    TempDir tmp;
    const std::string home = (tmp / "home").string();
    auto expand = [&](std::string s) {
        // Find and replace run once per token, so only the first "$HOME" and the first "$TMP" in a
        // string are expanded.
        for (auto [token, value] :
             {std::pair{std::string("$HOME"), home}, {std::string("$TMP"), tmp.path().string()}}) {
            if (size_t at = s.find(token); at != std::string::npos) s.replace(at, token.size(), value);
        }
        return s;
    };
    ScopedEnv homeEnv("HOME", home);
    ScopedEnv orvaneEnv("ORVANE_DATA_DIR",
                        GetParam().orvane ? std::optional(expand(*GetParam().orvane)) : std::nullopt);
    ScopedEnv xdgEnv("XDG_DATA_HOME", GetParam().xdg ? std::optional(expand(*GetParam().xdg)) : std::nullopt);

    const std::string want = expand(GetParam().want);
    auto dir = AppDataDir();
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, want);
    // The file paths are cleaned joins inside that folder.
    const std::string base = want.ends_with("/") ? want.substr(0, want.size() - 1) : want;
    // Only the folder itself keeps a trailing slash: for "$TMP/data/" AppDataDir returns it, but
    // the models path has a single slash between data and models. value_or("") turns an error into
    // a failed comparison.
    EXPECT_EQ(ModelsDir().value_or(""), base + "/models");
    EXPECT_EQ(SettingsPath().value_or(""), base + "/settings.json");
    EXPECT_EQ(HistoryPath().value_or(""), base + "/history.json");
}

// The rows fix the order of choice. A non-empty ORVANE_DATA_DIR wins and is used as written, with
// no subfolder added; otherwise an absolute XDG_DATA_HOME gets "/orvane" appended; a relative,
// empty or unset one gives way to .local/share/orvane under HOME.
INSTANTIATE_TEST_SUITE_P(
    Table, AppDataDirTest,
    ::testing::Values(DataDirCase{"OrvaneVerbatim", "$TMP/data/", "$TMP/xdg", "$TMP/data/"},
                      DataDirCase{"EmptyOrvaneIgnored", "", "$TMP/xdg", "$TMP/xdg/orvane"},
                      DataDirCase{"XdgAbsolute", std::nullopt, "$TMP/xdg", "$TMP/xdg/orvane"},
                      DataDirCase{"XdgRelativeIgnored", std::nullopt, "rel/xdg", "$HOME/.local/share/orvane"},
                      DataDirCase{"XdgEmpty", std::nullopt, "", "$HOME/.local/share/orvane"},
                      DataDirCase{"Neither", std::nullopt, std::nullopt, "$HOME/.local/share/orvane"}),
    [](const ::testing::TestParamInfo<DataDirCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::config
