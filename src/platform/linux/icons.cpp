#include "platform/linux/icons.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fs.h"

namespace orvane::platform::desktop {

namespace {

constexpr double kUnits = 18;
constexpr double kBarWidth = 2.0;
constexpr double kBarStep = 3.6;  // bar width plus the gap of 1.6
constexpr double kFirstBar = 0.8;
constexpr std::array<double, 5> kBarHeights{5.5, 11.5, 15.0, 10.5, 6.0};

struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    r = std::min({r, w / 2, h / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

base::Expected<void> cairoResult(cairo_status_t status, const std::filesystem::path& path) {
    if (status == CAIRO_STATUS_SUCCESS) return base::Ok();
    return base::Fail(base::Sprintf("write %s: %s", path.c_str(), cairo_status_to_string(status)));
}

// Draws into a fresh ARGB image of size x size pixels and writes it as PNG.
template <class Draw>
base::Expected<void> writePNG(const std::filesystem::path& path, int size, Draw draw) {
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
    ContextPtr cr(cairo_create(surface.get()));
    draw(cr.get());
    if (auto status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) return cairoResult(status, path);
    cairo_surface_flush(surface.get());
    return cairoResult(cairo_surface_write_to_png(surface.get(), path.c_str()), path);
}

}  // namespace

TrayIconState TrayIconForHud(int32_t hudState, HudPosition position) {
    if (position == HudPosition::Hidden) return TrayIconState::Idle;
    switch (hudState) {
        case 1:
        case 2:
            return TrayIconState::Recording;
        case 3:
            return TrayIconState::Transcribing;
        case 5:
            return TrayIconState::Error;
        default:
            return TrayIconState::Idle;
    }
}

HudColor TrayIconColor(TrayIconState state, bool darkPanel) {
    switch (state) {
        case TrayIconState::Recording:
            return {1.0, 0.23, 0.19, 1};
        case TrayIconState::Transcribing:
            return {0.22, 0.78, 0.96, 1};
        case TrayIconState::Error:
            return {0.98, 0.69, 0.22, 1};
        case TrayIconState::Idle:
            break;
    }
    return darkPanel ? HudColor{0.93, 0.94, 0.96, 1} : HudColor{0.12, 0.13, 0.15, 1};
}

void DrawLevelMeter(cairo_t* cr, double size, const HudColor& color) {
    cairo_save(cr);
    cairo_scale(cr, size / kUnits, size / kUnits);
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
    for (size_t i = 0; i < kBarHeights.size(); ++i) {
        const double h = kBarHeights[i];
        roundedRect(cr, kFirstBar + static_cast<double>(i) * kBarStep, (kUnits - h) / 2, kBarWidth, h, 1.0);
    }
    cairo_fill(cr);
    cairo_restore(cr);
}

void DrawAppIcon(cairo_t* cr, double size) {
    // A tile with a margin of 1/16, as icon themes leave around square icons.
    const double margin = size / 16;
    const double tile = size - 2 * margin;
    cairo_save(cr);
    roundedRect(cr, margin, margin, tile, tile, tile * 0.22);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, margin, 0, margin + tile);
    cairo_pattern_add_color_stop_rgb(gradient, 0, 0.39, 0.46, 1.0);
    cairo_pattern_add_color_stop_rgb(gradient, 1, 0.22, 0.78, 0.96);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
    // The meter fills the middle 60% of the tile.
    const double meter = tile * 0.6;
    cairo_translate(cr, margin + (tile - meter) / 2, margin + (tile - meter) / 2);
    DrawLevelMeter(cr, meter, {1, 1, 1, 1});
    cairo_restore(cr);
}

base::Expected<void> WriteAppIconPNG(const std::filesystem::path& path, int size) {
    return writePNG(path, size, [size](cairo_t* cr) { DrawAppIcon(cr, size); });
}

base::Expected<void> WriteAppIconSVG(const std::filesystem::path& path) {
    constexpr double kSize = 128;
    SurfacePtr surface(cairo_svg_surface_create(path.c_str(), kSize, kSize));
    {
        ContextPtr cr(cairo_create(surface.get()));
        DrawAppIcon(cr.get(), kSize);
        if (auto status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) return cairoResult(status, path);
    }
    // The file is complete once the surface is finished.
    cairo_surface_finish(surface.get());
    return cairoResult(cairo_surface_status(surface.get()), path);
}

std::filesystem::path TrayIcons::DefaultParent() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "/tmp";
}

namespace {

constexpr std::string_view kFolderPrefix = "orvane-tray-";
constexpr std::string_view kFolderUnique = "XXXXXX";

// The process named in a tray folder's name, "orvane-tray-<pid>-" and six characters;
// 0 for any other name.
pid_t folderOwner(std::string_view name) {
    if (!name.starts_with(kFolderPrefix)) return 0;
    name.remove_prefix(kFolderPrefix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || pid <= 0) return 0;
    const std::string_view rest(end, name.data() + name.size());
    if (rest.size() != kFolderUnique.size() + 1 || rest.front() != '-') return 0;
    return pid;
}

// The folders of the TrayIcons that exist, for RemoveLiveFolders.
struct LiveFolders {
    std::mutex mu;
    std::set<std::filesystem::path> folders;
};

LiveFolders& liveFolders() {
    static LiveFolders live;
    return live;
}

// A program that ended without its shutdown (killed, or its display gone with no way
// to end in order) left its folder behind. Only folders of this user whose process has
// ended go; a symbolic link is never followed.
void removeStaleFolders(const std::filesystem::path& parent) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
        const pid_t owner = folderOwner(entry.path().filename().string());
        if (owner <= 0 || owner == ::getpid()) continue;
        // Alive, or a process of another user (EPERM).
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
        std::error_code removeError;
        std::filesystem::remove_all(entry.path(), removeError);
    }
}

}  // namespace

base::Expected<TrayIcons> TrayIcons::Create(const std::filesystem::path& parent) {
    removeStaleFolders(parent);
    std::string folder =
        (parent / (std::string(kFolderPrefix) + std::to_string(::getpid()) + "-" + std::string(kFolderUnique)))
            .string();
    if (::mkdtemp(folder.data()) == nullptr) return base::Fail(base::OSError("mkdir", folder, errno));
    TrayIcons icons{std::filesystem::path(folder)};
    {
        auto& live = liveFolders();
        std::lock_guard lock(live.mu);
        live.folders.insert(icons.folder_);
    }
    struct Variant {
        TrayIconState state;
        bool darkPanel;
    };
    for (Variant v : {Variant{TrayIconState::Idle, true}, Variant{TrayIconState::Idle, false},
                      Variant{TrayIconState::Recording, true}, Variant{TrayIconState::Transcribing, true},
                      Variant{TrayIconState::Error, true}}) {
        const auto path = icons.folder_ / (Name(v.state, v.darkPanel) + ".png");
        const HudColor color = TrayIconColor(v.state, v.darkPanel);
        auto written = writePNG(path, kPixels, [&](cairo_t* cr) { DrawLevelMeter(cr, kPixels, color); });
        if (!written) return std::unexpected(written.error());
    }
    return icons;
}

TrayIcons::TrayIcons(TrayIcons&& other) noexcept : folder_(std::move(other.folder_)) {
    other.folder_.clear();
}

TrayIcons::~TrayIcons() {
    if (folder_.empty()) return;
    {
        auto& live = liveFolders();
        std::lock_guard lock(live.mu);
        live.folders.erase(folder_);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

void TrayIcons::RemoveLiveFolders() {
    auto& live = liveFolders();
    std::lock_guard lock(live.mu);
    for (const auto& folder : live.folders) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

std::string TrayIcons::Name(TrayIconState state, bool darkPanel) {
    switch (state) {
        case TrayIconState::Recording:
            return "orvane-recording";
        case TrayIconState::Transcribing:
            return "orvane-transcribing";
        case TrayIconState::Error:
            return "orvane-error";
        case TrayIconState::Idle:
            break;
    }
    // Named by the bars' shade: light bars suit a dark panel.
    return darkPanel ? "orvane-idle-light" : "orvane-idle-dark";
}

}  // namespace orvane::platform::desktop
