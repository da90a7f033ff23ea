#include "platform/linux/icons.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvane::platform::desktop {
namespace {

using orvane::testing::Mode;
using orvane::testing::ReadFile;
using orvane::testing::TempDir;

// A PNG read back as pixels.
class Image {
public:
    explicit Image(const std::filesystem::path& path)
        : surface_(cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy) {}

    bool ok() const { return cairo_surface_status(surface_.get()) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface_.get()); }
    int height() const { return cairo_image_surface_get_height(surface_.get()); }

    // Straight (not premultiplied) colour of one pixel, each 0..255.
    struct Pixel {
        int r, g, b, a;
    };
    Pixel at(int x, int y) const {
        const unsigned char* data = cairo_image_surface_get_data(surface_.get());
        const int stride = cairo_image_surface_get_stride(surface_.get());
        uint32_t argb;
        std::memcpy(&argb, data + y * stride + x * 4, 4);
        const int a = static_cast<int>(argb >> 24);
        auto unpremultiply = [a](uint32_t c) { return a == 0 ? 0 : static_cast<int>((c & 0xff) * 255 / a); };
        return {unpremultiply(argb >> 16), unpremultiply(argb >> 8), unpremultiply(argb), a};
    }

private:
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_;
};

TEST(IconsTest, HudStatesChooseTheTrayIcon) {
    struct Case {
        int32_t hud;
        HudPosition position;
        TrayIconState icon;
    };
    const std::vector<Case> cases = {
        {0, HudPosition::Bottom, TrayIconState::Idle},   {1, HudPosition::Bottom, TrayIconState::Recording},
        {2, HudPosition::Top, TrayIconState::Recording}, {3, HudPosition::Bottom, TrayIconState::Transcribing},
        {4, HudPosition::Bottom, TrayIconState::Idle},   {5, HudPosition::Bottom, TrayIconState::Error},
        {9, HudPosition::Bottom, TrayIconState::Idle},   {1, HudPosition::Hidden, TrayIconState::Idle},
        {5, HudPosition::Hidden, TrayIconState::Idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hud);
        EXPECT_EQ(TrayIconForHud(c.hud, c.position), c.icon);
    }
}

TEST(IconsTest, TrayIconsDrawTheLevelMeterInEachStatesColour) {
    TempDir dir;
    auto icons = TrayIcons::Create(dir.path());
    ASSERT_TRUE(icons.has_value()) << icons.error().message;
    EXPECT_EQ(icons->Folder().parent_path(), dir.path());
    EXPECT_EQ(Mode(icons->Folder()), 0700u);

    struct Case {
        TrayIconState state;
        bool darkPanel;
        Image::Pixel color;
    };
    const std::vector<Case> cases = {
        {TrayIconState::Idle, true, {237, 240, 245, 255}},    {TrayIconState::Idle, false, {31, 33, 38, 255}},
        {TrayIconState::Recording, true, {255, 59, 48, 255}}, {TrayIconState::Transcribing, true, {56, 199, 245, 255}},
        {TrayIconState::Error, true, {250, 176, 56, 255}},
    };
    for (const auto& c : cases) {
        const std::string name = TrayIcons::Name(c.state, c.darkPanel);
        SCOPED_TRACE(name);
        Image image(icons->Folder() / (name + ".png"));
        ASSERT_TRUE(image.ok());
        ASSERT_EQ(image.width(), TrayIcons::kPixels);
        ASSERT_EQ(image.height(), TrayIcons::kPixels);
        // At 36 pixels the 18-unit meter doubles: bar i spans x 1.6 + 7.2 i .. +4,
        // with heights 11, 23, 30, 21 and 12 around y = 18.
        const int centres[] = {3, 11, 18, 25, 32};
        const double heights[] = {11, 23, 30, 21, 12};
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const Image::Pixel p = image.at(centres[i], 18);
            EXPECT_NEAR(p.r, c.color.r, 2);
            EXPECT_NEAR(p.g, c.color.g, 2);
            EXPECT_NEAR(p.b, c.color.b, 2);
            EXPECT_EQ(p.a, 255);
            // Inside the bar one pixel below its top, empty one pixel above it.
            const int top = static_cast<int>(18 - heights[i] / 2);
            EXPECT_EQ(image.at(centres[i], top + 1).a, 255);
            EXPECT_EQ(image.at(centres[i], top - 1).a, 0);
        }
        // The gaps between the bars stay clear.
        for (int x : {7, 14, 22, 29}) EXPECT_EQ(image.at(x, 18).a, 0) << "x " << x;
    }
}

TEST(IconsTest, TrayIconsFolderLivesAsLongAsItsOwner) {
    TempDir dir;
    std::filesystem::path folder;
    {
        std::optional<TrayIcons> owner;
        {
            auto made = TrayIcons::Create(dir.path());
            ASSERT_TRUE(made.has_value());
            folder = made->Folder();
            owner.emplace(std::move(*made));
        }
        // The moved-from object went without taking the icons along.
        EXPECT_TRUE(std::filesystem::exists(folder / (TrayIcons::Name(TrayIconState::Error, true) + ".png")));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// A process id that no process has: that of a child that has ended and been reaped.
pid_t endedProcessID() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(IconsTest, TrayIconsClearWhatEndedProcessesLeftBehind) {
    TempDir dir;
    const std::string ended = std::to_string(endedProcessID());
    const auto target = dir / "elsewhere";
    std::filesystem::create_directories(target);
    orvane::testing::WriteFile(target / "keep.png", "png");
    struct Case {
        std::string name;
        enum { Folder, Link, File } kind;
        bool removed;
    };
    const Case cases[] = {
        {"orvane-tray-" + ended + "-Ab12Cd", Case::Folder, true},                         // its process ended
        {"orvane-tray-" + std::to_string(::getpid()) + "-Ab12Cd", Case::Folder, false},   // this one's
        {"orvane-tray-" + std::to_string(::getppid()) + "-Ab12Cd", Case::Folder, false},  // a running one's
        {"orvane-tray-Ab12Cd", Case::Folder, false},                                      // a name without a process
        {"orvane-tray-" + ended + "-Ab12Cde", Case::Folder, false},                       // not a name of ours
        {"orvane-tray-" + ended + "x-Ab12Cd", Case::Folder, false},
        {"orvane-tray-" + ended + "-Ef34Gh", Case::Link, false},  // never followed
        {"orvane-tray-" + ended + "-Ij56Kl", Case::File, false},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        switch (c.kind) {
            case Case::Folder:
                std::filesystem::create_directories(path);
                orvane::testing::WriteFile(path / "orvane-idle-light.png", "png");
                break;
            case Case::Link:
                std::filesystem::create_directory_symlink(target, path);
                break;
            case Case::File:
                orvane::testing::WriteFile(path, "png");
                break;
        }
    }
    auto icons = TrayIcons::Create(dir.path());
    ASSERT_TRUE(icons.has_value()) << icons.error().message;
    EXPECT_TRUE(icons->Folder().filename().string().starts_with("orvane-tray-" + std::to_string(::getpid()) + "-"))
        << icons->Folder();
    for (const auto& c : cases) {
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir / c.name)), !c.removed) << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(target / "keep.png"));
}

TEST(IconsTest, LiveTrayFoldersCanBeRemovedWithoutTheirOwners) {
    TempDir dir;
    auto icons = TrayIcons::Create(dir.path());
    ASSERT_TRUE(icons.has_value());
    const auto folder = icons->Folder();
    TrayIcons::RemoveLiveFolders();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(IconsTest, TrayIconsReportAFolderThatCannotBeMade) {
    TempDir dir;
    auto icons = TrayIcons::Create(dir / "missing");
    ASSERT_FALSE(icons.has_value());
    EXPECT_EQ(icons.error().message.rfind("mkdir " + (dir / "missing").string() + "/orvane-tray-", 0), 0u)
        << icons.error().message;
}

TEST(IconsTest, TrayIconsGoToTheRuntimeFolder) {
    {
        orvane::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(TrayIcons::DefaultParent(), "/run/user/1000");
    }
    orvane::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    {
        orvane::testing::ScopedEnv tmp("TMPDIR", "/var/tmp");
        EXPECT_EQ(TrayIcons::DefaultParent(), "/var/tmp");
    }
    orvane::testing::ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(TrayIcons::DefaultParent(), "/tmp");
}

TEST(IconsTest, ApplicationIconAtEverySize) {
    TempDir dir;
    for (int size : {16, 48, 512}) {
        SCOPED_TRACE(size);
        const auto path = dir / ("icon-" + std::to_string(size) + ".png");
        ASSERT_TRUE(WriteAppIconPNG(path, size).has_value());
        Image image(path);
        ASSERT_TRUE(image.ok());
        EXPECT_EQ(image.width(), size);
        EXPECT_EQ(image.height(), size);
        // Transparent corners around the tile, an opaque tile, a white bar in its
        // middle (at 16 pixels the bars are finer than a pixel).
        EXPECT_EQ(image.at(0, 0).a, 0);
        EXPECT_EQ(image.at(size / 4, size / 2).a, 255);
        const Image::Pixel middle = image.at(size / 2, size / 2);
        EXPECT_EQ(middle.a, 255);
        if (size >= 48) {
            EXPECT_GT(middle.r + middle.g + middle.b, 3 * 235);
        }
    }

    const auto svg = dir / "icon.svg";
    ASSERT_TRUE(WriteAppIconSVG(svg).has_value());
    const std::string text = ReadFile(svg);
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("width=\"128"), std::string::npos);

    EXPECT_FALSE(WriteAppIconPNG(dir / "missing" / "icon.png", 16).has_value());
}

}  // namespace
}  // namespace orvane::platform::desktop
