// The program's drawn icons: the tray item's level meter in each state, written as
// PNG files for the tray, and the application icon that the installation carries.
// Drawing uses Cairo only; the tray files live in a private folder of the runtime
// directory for as long as their TrayIcons object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/linux/hud_model.h"

typedef struct _cairo cairo_t;

namespace orvane::platform::desktop {

enum class TrayIconState { Idle, Recording, Transcribing, Error };

// The icon a HUD update calls for: recording while a recording shows (push-to-talk
// or hands-free), transcribing and error for those states, idle otherwise and
// whenever the HUD position is "hidden".
TrayIconState TrayIconForHud(int32_t hudState, HudPosition position);

// The meter's colour. Idle has no colour of its own: light bars on a dark panel,
// dark bars on a light one.
HudColor TrayIconColor(TrayIconState state, bool darkPanel);

// The level meter on an 18 x 18 unit square scaled to size x size: five rounded
// bars 2 wide with gaps of 1.6, heights 5.5, 11.5, 15, 10.5 and 6, centred vertically.
void DrawLevelMeter(cairo_t* cr, double size, const HudColor& color);

// The application icon on a size x size square: the level meter in white on a
// rounded tile with a blue-to-cyan gradient.
void DrawAppIcon(cairo_t* cr, double size);

// The application icon as a PNG of size x size pixels, and as scalable SVG.
base::Expected<void> WriteAppIconPNG(const std::filesystem::path& path, int size);
base::Expected<void> WriteAppIconSVG(const std::filesystem::path& path);

// The tray's icon files: one PNG per state (two for idle, by panel shade), named
// for an icon theme path. Not thread-safe; owned by the tray on the main thread.
class TrayIcons {
public:
    // Pixel size of the written icons: twice the meter's 18 units, for sharp
    // downscaling by the panel.
    static constexpr int kPixels = 36;

    // Writes the icons into a new private folder (0700) under `parent`, named for
    // this process; an error names the file or folder that could not be written.
    // Folders there that a process of this user left behind when it ended without
    // its shutdown are removed first.
    static base::Expected<TrayIcons> Create(const std::filesystem::path& parent);
    // The parent the tray uses: $XDG_RUNTIME_DIR when set, else $TMPDIR, else /tmp.
    static std::filesystem::path DefaultParent();

    TrayIcons(TrayIcons&& other) noexcept;
    TrayIcons& operator=(TrayIcons&&) = delete;
    TrayIcons(const TrayIcons&) = delete;
    TrayIcons& operator=(const TrayIcons&) = delete;
    // Removes the folder and its icons.
    ~TrayIcons();

    const std::filesystem::path& Folder() const { return folder_; }
    // Removes the folders of every TrayIcons that exists, without their owners: for a
    // process about to end without destroying them. Any thread.
    static void RemoveLiveFolders();
    // The icon's name within Folder(), without the ".png" an icon theme adds.
    static std::string Name(TrayIconState state, bool darkPanel);

private:
    explicit TrayIcons(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::filesystem::path folder_;
};

}  // namespace orvane::platform::desktop
