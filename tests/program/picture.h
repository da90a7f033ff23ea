// A screenshot as grim wrote it (a PNG file), for the compositor tests that look at
// what is on the screen: its size and the colour at a point, with straight alpha.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <filesystem>

#include "platform/linux/hud_model.h"

namespace orvane::program::testing {

class Picture {
public:
    explicit Picture(const std::filesystem::path& png) : surface_(cairo_image_surface_create_from_png(png.c_str())) {}
    ~Picture() { cairo_surface_destroy(surface_); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    bool Ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int Width() const { return cairo_image_surface_get_width(surface_); }
    int Height() const { return cairo_image_surface_get_height(surface_); }
    platform::desktop::HudColor At(int x, int y) const {
        cairo_surface_flush(surface_);
        const auto* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        const uint32_t p = reinterpret_cast<const uint32_t*>(row)[x];
        const double a = ((p >> 24) & 0xff) / 255.0;
        auto channel = [&](int shift) { return a > 0 ? ((p >> shift) & 0xff) / 255.0 / a : 0.0; };
        return {channel(16), channel(8), channel(0), a};
    }

private:
    cairo_surface_t* surface_;
};

}  // namespace orvane::program::testing
