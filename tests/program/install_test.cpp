// The installed program: "cmake --install" into a private prefix, the files a desktop
// needs to offer it like any other application, and the launch-at-login entry the
// installed program writes for itself.
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/autostart.h"
#include "program/program_fixture.h"

namespace orvane::program::testing {
namespace {

using orvane::testing::ReadFile;

const std::string kBuildDir = ORVANE_BUILD_DIR;
const std::string kCMake = ORVANE_CMAKE;

// Width and height from a PNG's header chunk; (0, 0) when it is no PNG.
std::pair<uint32_t, uint32_t> pngSize(const std::filesystem::path& path) {
    const std::string bytes = ReadFile(path);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
        return {0, 0};
    }
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

class InstallTest : public ProgramTest {
protected:
    // A prefix with a space in it, so that the Exec lines must quote the program.
    std::filesystem::path Prefix() const { return dir_ / "install root" / "usr"; }
};

TEST_F(InstallTest, InstallsADesktopApplicationThatStartsItselfAtLogin) {
    const RunResult install = testing::Run(kCMake, {"--install", kBuildDir, "--prefix", Prefix().string()}, {}, kWait);
    ASSERT_EQ(install.exit.status, 0) << install.out << install.err;

    const auto program = Prefix() / "bin" / "orvane";
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_TRUE(st.st_mode & S_IXOTH);

    // The dashboard window's module, where the installed program looks for it.
    EXPECT_TRUE(std::filesystem::is_regular_file(
        (Prefix() / "bin" / ORVANE_DASHBOARD_MODULE_FROM_BIN / "orvane-dashboard.so").lexically_normal()));

    // The icon at every size a theme looks for, and as scalable SVG.
    const auto hicolor = Prefix() / "share" / "icons" / "hicolor";
    EXPECT_NE(ReadFile(hicolor / "scalable" / "apps" / "org.brenwick.orvane.svg").find("<svg"), std::string::npos);
    for (uint32_t size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_EQ(pngSize(hicolor / folder / "apps" / "org.brenwick.orvane.png"), std::pair(size, size)) << folder;
    }

    // The application's desktop entry is valid and starts the installed program.
    const auto entry = Prefix() / "share" / "applications" / "org.brenwick.orvane.desktop";
    const RunResult validate = testing::Run("/usr/bin/desktop-file-validate", {entry.string()}, {}, kWait);
    EXPECT_EQ(validate.exit.status, 0);
    EXPECT_EQ(validate.out + validate.err, "");
    const std::string text = ReadFile(entry);
    EXPECT_NE(text.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Orvane\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=org.brenwick.orvane\n"), std::string::npos) << text;

    // Started from there (as a login would start it, in the background), the program
    // registers itself for the next login with its installed path.
    EnvChanges env = Env();
    env["ORVANE_DATA_DIR"] = std::nullopt;
    env["XDG_DATA_HOME"] = (dir_ / "xdg-data").string();
    env["XDG_CONFIG_HOME"] = (dir_ / "xdg-config").string();
    process_ = std::make_unique<Process>(program.string(), std::vector<std::string>{"--background"}, env);
    const auto autostart = dir_ / "xdg-config" / "autostart" / "org.brenwick.orvane.desktop";
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!std::filesystem::exists(autostart) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(autostart)) << process_->Stderr();
    EXPECT_EQ(ReadFile(autostart), platform::DesktopEntry(program.string()));
    EXPECT_NE(ReadFile(autostart).find("\nExec=\"" + program.string() + "\" --background\n"), std::string::npos);
    EXPECT_EQ(Stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace orvane::program::testing
