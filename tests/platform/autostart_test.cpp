#include "platform/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using orvane::testing::Mode;
using orvane::testing::ReadFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

// Sets a process umask for the scope, so that modes are checked against a strict one.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

class AutostartTest : public ::testing::Test {
protected:
    fs::path configHome() const { return tmp_ / "config"; }
    fs::path entry() const { return configHome() / "autostart" / "org.brenwick.orvane.desktop"; }
    fs::path makeExecutable(const fs::path& path, const std::string& script = "#!/bin/sh\n") const {
        WriteFile(path, script);
        fs::permissions(path, fs::perms(0755));
        return path;
    }
    std::vector<std::string> autostartFolder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(entry().parent_path()))
            names.push_back(e.path().filename().string());
        return names;
    }

    TempDir tmp_;
    ScopedEnv home_{"HOME", (tmp_ / "home").string()};
    ScopedEnv xdg_{"XDG_CONFIG_HOME", configHome().string()};
};

TEST_F(AutostartTest, EntryPathUsesXDGConfigHomeOnlyWhenAbsolute) {
    const std::pair<std::optional<std::string>, fs::path> cases[] = {
        {configHome().string(), entry()},
        {"relative/config", tmp_ / "home/.config/autostart/org.brenwick.orvane.desktop"},
        {"", tmp_ / "home/.config/autostart/org.brenwick.orvane.desktop"},
        {std::nullopt, tmp_ / "home/.config/autostart/org.brenwick.orvane.desktop"},
    };
    for (const auto& [value, want] : cases) {
        ScopedEnv xdg("XDG_CONFIG_HOME", value);
        auto path = AutostartEntryPath();
        ASSERT_TRUE(path) << path.error().Message();
        EXPECT_EQ(*path, want) << value.value_or("(unset)");
    }
}

TEST_F(AutostartTest, EnableWritesTheEntryWithFixedModes) {
    ScopedUmask strict(077);
    Autostart autostart("/opt/orvane/bin/orvane");  // does not exist: kept as given
    EXPECT_FALSE(autostart.IsEnabled());
    ASSERT_TRUE(autostart.SetEnabled(true));
    EXPECT_TRUE(autostart.IsEnabled());
    EXPECT_EQ(ReadFile(entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Orvane\n"
              "Exec=/opt/orvane/bin/orvane --background\n"
              "X-GNOME-Autostart-enabled=true\n"
              "NoDisplay=true\n");
    EXPECT_EQ(Mode(configHome()), 0755u);
    EXPECT_EQ(Mode(entry().parent_path()), 0755u);
    EXPECT_EQ(Mode(entry()), 0644u);
    EXPECT_EQ(autostartFolder(), std::vector<std::string>{"org.brenwick.orvane.desktop"});
}

TEST_F(AutostartTest, EnablingTwiceLeavesOneIdenticalFile) {
    Autostart autostart(makeExecutable(tmp_ / "bin/orvane"));
    ASSERT_TRUE(autostart.SetEnabled(true));
    const std::string first = ReadFile(entry());
    ASSERT_TRUE(autostart.SetEnabled(true));
    EXPECT_EQ(ReadFile(entry()), first);
    EXPECT_EQ(autostartFolder(), std::vector<std::string>{"org.brenwick.orvane.desktop"});
}

TEST_F(AutostartTest, EnableKeepsAnExistingFolderAsItIs) {
    fs::create_directories(entry().parent_path());
    fs::permissions(entry().parent_path(), fs::perms(0700));
    ASSERT_TRUE(Autostart("/usr/bin/orvane").SetEnabled(true));
    EXPECT_EQ(Mode(entry().parent_path()), 0700u);
    EXPECT_EQ(Mode(entry()), 0644u);
}

TEST_F(AutostartTest, DisableRemovesTheEntryAndAMissingEntryIsSuccess) {
    Autostart autostart("/usr/bin/orvane");
    ASSERT_TRUE(autostart.SetEnabled(false));  // nothing there, not even the folder
    ASSERT_TRUE(autostart.SetEnabled(true));
    ASSERT_TRUE(autostart.SetEnabled(false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(autostart.IsEnabled());
    ASSERT_TRUE(autostart.SetEnabled(false));
}

TEST_F(AutostartTest, AnyEntryCountsAsEnabled) {
    Autostart autostart("/usr/bin/orvane");
    fs::create_directories(entry().parent_path());
    fs::create_symlink(tmp_ / "nowhere", entry());  // dangling, but an entry exists
    EXPECT_TRUE(autostart.IsEnabled());
}

TEST_F(AutostartTest, FileSystemErrorsAreReported) {
    // A folder where the entry belongs cannot be removed as a file.
    fs::create_directories(entry() / "inner");
    auto r = Autostart("/usr/bin/orvane").SetEnabled(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("remove " + entry().string() + ": ", 0), 0u) << r.error().Message();
    fs::remove_all(entry());

    // A file where the autostart folder belongs stops the write before anything is written.
    fs::remove_all(configHome());
    WriteFile(configHome() / "autostart", "not a folder");
    r = Autostart("/usr/bin/orvane").SetEnabled(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("mkdir ", 0), 0u) << r.error().Message();
    EXPECT_EQ(ReadFile(configHome() / "autostart"), "not a folder");
}

TEST_F(AutostartTest, UnknownExecutableIsAnError) {
    auto r = Autostart("").SetEnabled(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "cannot find executable path");
    EXPECT_FALSE(fs::exists(configHome()));
    EXPECT_TRUE(Autostart("").SetEnabled(false));
}

TEST_F(AutostartTest, ExecutablePathIsAbsoluteAndResolved) {
    const fs::path real = makeExecutable(tmp_ / "real/orvane-1.2.2");
    fs::create_directories(tmp_ / "bin");
    fs::create_symlink(real, tmp_ / "bin/orvane");
    ASSERT_TRUE(Autostart((tmp_ / "bin/orvane").string()).SetEnabled(true));
    EXPECT_NE(ReadFile(entry()).find("\nExec=" + fs::canonical(real).string() + " --background\n"), std::string::npos)
        << ReadFile(entry());

    // A relative start path is placed in the working directory, without "./".
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(Autostart("./build/orvane").Executable(), (cwd / "build/orvane").string());
    EXPECT_EQ(Autostart("orvane").Executable(), (cwd / "orvane").string());
    EXPECT_EQ(Autostart("/abs/orvane").Executable(), "/abs/orvane");
}

TEST(QuoteExecArgumentTest, QuotesReservedCharactersAndEscapesTheValue) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/orvane", "/usr/bin/orvane"},
        {"/opt/my app/orvane", R"("/opt/my app/orvane")"},
        {"/a$b", R"("/a\\$b")"},
        {"/a\"b", R"("/a\\"b")"},
        {"/a`b", R"("/a\\`b")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/a'b", R"("/a'b")"},
        {"/a=b", R"("/a=b")"},
        {"/a;b&c|d", R"("/a;b&c|d")"},
        {"/a(b)<c>~#*?", R"("/a(b)<c>~#*?")"},
        {"/a%b", "/a%%b"},
        {"/a b%c", R"("/a b%%c")"},
        {"/a\tb", R"("/a\tb")"},
        {"/a\nb", R"("/a\nb")"},
        {"/é/日本", "/é/日本"},
        {"", R"("")"},
    };
    for (const auto& [argument, want] : cases) EXPECT_EQ(QuoteExecArgument(argument), want) << argument;
}

// GLib's desktop-entry launcher, the one desktop sessions use for autostart, starts
// the program at an awkward path with exactly the arguments the entry means.
TEST_F(AutostartTest, LauncherStartsTheProgramWithBackgroundFlag) {
    // Every reserved character except "%", which GLib's loader checks before
    // undoing "%%" (the launch itself would be right).
    const fs::path folder = tmp_ / "odd dir $HOME `x` \"q\" \\b 'a' &;|<>()~#*?= tab\there\nline";
    const fs::path out = tmp_ / "argv";
    const fs::path program =
        makeExecutable(folder / "orvane", "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + out.string() + "'\n");
    ASSERT_TRUE(Autostart(program.string()).SetEnabled(true));

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
    ASSERT_NE(info, nullptr) << ReadFile(entry());
    GPid pid = 0;
    GError* error = nullptr;
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error ? error->message : "");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string argv = ReadFile(out);
    EXPECT_EQ(argv, fs::canonical(program).string() + '\0' + "--background" + '\0');
}

}  // namespace
}  // namespace orvane::platform
