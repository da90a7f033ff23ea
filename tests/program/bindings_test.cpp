// The compositor bindings that drive the trigger on wlroots compositors: the lines
// per compositor and trigger, and the program's --print-bindings.
#include <string>
#include <vector>

#include "main/bindings.h"
#include "program/program_fixture.h"
#include "support/temp_dir.h"

namespace orvane::program::testing {
namespace {

bool has(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
}

TEST(CompositorBindingsTest, LinesPerCompositorAndTrigger) {
    struct Case {
        std::string compositor;
        std::string trigger;
        std::vector<std::string> lines;    // present, each a whole line
        std::vector<std::string> missing;  // absent
    };
    const std::string p = "/opt/orvane/bin/orvane";
    for (const Case& c : std::vector<Case>{
             {"sway",
              "ctrl_left",
              {"bindcode --no-repeat 37 exec " + p + " --ipc down; mode orvane",
               "bindcode --release 37 exec " + p + " --ipc up; mode default", "mode orvane {",
               // another modifier ends the hold on its press, every other key on its release
               "    bindcode Ctrl+50 exec " + p + " --ipc cancel; mode default",
               "    bindcode Ctrl+105 exec " + p + " --ipc cancel; mode default",
               "    bindcode --release Ctrl+9 exec " + p + " --ipc cancel; mode default",
               "    bindcode --release Ctrl+54 exec " + p + " --ipc cancel; mode default",
               "    bindcode --release Ctrl+255 exec " + p + " --ipc cancel; mode default", "}"},
              {"    bindcode Ctrl+37 exec " + p + " --ipc cancel; mode default",
               "    bindcode --release Ctrl+37 exec " + p + " --ipc cancel; mode default",
               "    bindcode --release Ctrl+50 exec " + p + " --ipc cancel; mode default",
               "bindcode --no-repeat 105 exec " + p + " --ipc down; mode orvane"}},
             {"sway",
              "ctrl_either",
              {"bindcode --no-repeat 37 exec " + p + " --ipc down; mode orvane",
               "bindcode --no-repeat 105 exec " + p + " --ipc down; mode orvane",
               "bindcode --release 105 exec " + p + " --ipc up; mode default",
               "    bindcode --release Ctrl+54 exec " + p + " --ipc cancel; mode default"},
              {"    bindcode Ctrl+105 exec " + p + " --ipc cancel; mode default"}},
             {"sway",
              "",  // unset: either Control key, as the program reads it
              {"bindcode --no-repeat 37 exec " + p + " --ipc down; mode orvane",
               "bindcode --no-repeat 105 exec " + p + " --ipc down; mode orvane"},
              {}},
             {"sway",
              "fn",
              {"bindcode --no-repeat 134 exec " + p + " --ipc down; mode orvane",
               "    bindcode Mod4+37 exec " + p + " --ipc cancel; mode default",
               "    bindcode --release Mod4+54 exec " + p + " --ipc cancel; mode default"},
              {"    bindcode Mod4+134 exec " + p + " --ipc cancel; mode default"}},
             {"sway",
              "option_right",
              {"bindcode --release 108 exec " + p + " --ipc up; mode default",
               "    bindcode Mod1+64 exec " + p + " --ipc cancel; mode default"},
              {}},
             {"hyprland",
              "ctrl_right",
              {"bindn = , code:105, exec, " + p + " --ipc down", "bindrn = CTRL, code:105, exec, " + p + " --ipc up"},
              {"bindn = , code:37, exec, " + p + " --ipc down"}},
             {"hyprland",
              "option_right",
              {"bindn = , code:108, exec, " + p + " --ipc down", "bindrn = ALT, code:108, exec, " + p + " --ipc up"},
              {}},
             {"river",
              "ctrl_either",
              {"riverctl map normal None Control_L spawn '" + p + " --ipc down'",
               "riverctl map -release normal Control Control_L spawn '" + p + " --ipc up'",
               "riverctl map normal None Control_R spawn '" + p + " --ipc down'",
               "riverctl map -release normal Control Control_R spawn '" + p + " --ipc up'"},
              {}},
             {"river", "fn", {"riverctl map -release normal Super Super_R spawn '" + p + " --ipc up'"}, {}},
         }) {
        SCOPED_TRACE(c.compositor + " " + c.trigger);
        auto text = main::CompositorBindings(c.compositor, c.trigger, p);
        ASSERT_TRUE(text.has_value()) << text.error().message;
        EXPECT_TRUE(text->starts_with("# Orvane: hold ")) << *text;
        for (const std::string& line : c.lines) EXPECT_TRUE(has(*text, line)) << line;
        for (const std::string& line : c.missing) EXPECT_FALSE(has(*text, line)) << line;
    }
}

TEST(CompositorBindingsTest, UnknownCompositorAndUnquotablePath) {
    for (const char* name : {"", "Sway", "weston", "sway "}) {
        auto text = main::CompositorBindings(name, "ctrl_left", "/usr/bin/orvane");
        ASSERT_FALSE(text.has_value()) << name;
        EXPECT_EQ(text.error().message,
                  "unknown compositor \"" + std::string(name) + "\" (known: sway, hyprland, river)");
    }
    // A path that the compositor's shell would split is left to the PATH.
    auto text = main::CompositorBindings("sway", "ctrl_left", "/home/a b/orvane;x");
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(has(*text, "bindcode --no-repeat 37 exec orvane --ipc down; mode orvane"));
}

using PrintBindingsTest = ProgramTest;

TEST_F(PrintBindingsTest, PrintsTheConfiguredTriggerAndRefusesUnknownNames) {
    orvane::testing::WriteFile(DataDir() / "settings.json", R"({"trigger_key": "ctrl_right"})");
    RunResult run = RunOnce({"--print-bindings", "sway"});
    EXPECT_EQ(run.exit.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(has(run.out, "bindcode --no-repeat 105 exec " + kProgram + " --ipc down; mode orvane")) << run.out;
    EXPECT_FALSE(has(run.out, "bindcode --no-repeat 37 exec " + kProgram + " --ipc down; mode orvane"));
    EXPECT_EQ(orvane::testing::ReadFile(DataDir() / "settings.json"), R"({"trigger_key": "ctrl_right"})");

    RunResult unknown = RunOnce({"-print-bindings=gnome"});
    EXPECT_EQ(unknown.exit.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "Orvane: unknown compositor \"gnome\" (known: sway, hyprland, river)\n");

    orvane::testing::WriteFile(DataDir() / "settings.json", "{not json");
    RunResult bad = RunOnce({"--print-bindings", "river"});
    EXPECT_EQ(bad.exit.status, 1);
    EXPECT_TRUE(bad.err.starts_with("Orvane settings unreadable: decode ")) << bad.err;
    EXPECT_EQ(orvane::testing::ReadFile(DataDir() / "settings.json"), "{not json");
}

}  // namespace
}  // namespace orvane::program::testing
