#include "screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "base/error.h"

namespace orvane::platform::desktop::testing {

namespace {

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

std::optional<std::string> stringProperty(Display* display, Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::string value(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (type == None || format != 8) return std::nullopt;
    return value;
}

std::optional<long> cardinalProperty(Display* display, Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    const long value = count == 1 ? *reinterpret_cast<long*>(data) : 0;
    XFree(data);
    if (count != 1) return std::nullopt;
    return value;
}

std::vector<Window> topLevels(Display* display) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return out;
    out.assign(children, children + count);
    if (children != nullptr) XFree(children);
    return out;
}

double channel(uint32_t pixel, int shift) {
    return static_cast<double>((pixel >> shift) & 0xff) / 255.0;
}

}  // namespace

HudColor Image::At(int x, int y) const {
    const uint32_t p = argb[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    const double a = channel(p, 24);
    if (a == 0) return {0, 0, 0, 0};
    return {channel(p, 16) / a, channel(p, 8) / a, channel(p, 0) / a, a};
}

HudColor Over(const HudColor& top, const HudColor& bottom) {
    const double a = top.a + bottom.a * (1 - top.a);
    if (a == 0) return {0, 0, 0, 0};
    auto mix = [&](double t, double b) { return (t * top.a + b * bottom.a * (1 - top.a)) / a; };
    return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), a};
}

bool Near(const HudColor& a, const HudColor& b, double tolerance) {
    // Premultiplied, as the pixels hold them: a nearly clear pixel carries little colour.
    return std::abs(a.a - b.a) <= tolerance && std::abs(a.r * a.a - b.r * b.a) <= tolerance &&
           std::abs(a.g * a.a - b.g * b.a) <= tolerance && std::abs(a.b * a.a - b.b * b.a) <= tolerance;
}

std::string Describe(const HudColor& c) {
    return base::Sprintf("(%.3f, %.3f, %.3f, %.3f)", c.r, c.g, c.b, c.a);
}

Screen::Screen() : display_(OpenDisplay()) {}

int Screen::Width() const {
    return DisplayWidth(display_.get(), DefaultScreen(display_.get()));
}

int Screen::Height() const {
    return DisplayHeight(display_.get(), DefaultScreen(display_.get()));
}

std::optional<TopLevel> Screen::Refresh(unsigned long window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_.get(), window, &attributes) == 0) {
        (void)TakeLastError(display_.get());
        return std::nullopt;
    }
    return TopLevel{.id = window,
                    .x = attributes.x,
                    .y = attributes.y,
                    .width = attributes.width,
                    .height = attributes.height,
                    .mapped = attributes.map_state == IsViewable,
                    .overrideRedirect = attributes.override_redirect != False};
}

std::pair<int, int> Screen::MinimumSize(unsigned long window) {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display_.get(), window, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0) {
        return {0, 0};
    }
    return {hints.min_width, hints.min_height};
}

std::optional<TopLevel> Screen::FindByRole(const std::string& role) {
    for (Window w : topLevels(display_.get())) {
        if (stringProperty(display_.get(), w, "WM_WINDOW_ROLE") == role) return Refresh(w);
    }
    return std::nullopt;
}

std::optional<TopLevel> Screen::FindByTitle(const std::string& title, int64_t pid) {
    for (Window w : topLevels(display_.get())) {
        if (stringProperty(display_.get(), w, "WM_NAME") == title &&
            cardinalProperty(display_.get(), w, "_NET_WM_PID") == pid) {
            return Refresh(w);
        }
    }
    return std::nullopt;
}

std::optional<Image> Screen::Capture(int x, int y, int width, int height) {
    std::unique_ptr<XImage, ImageDeleter> raw(XGetImage(display_.get(), DefaultRootWindow(display_.get()), x, y,
                                                        static_cast<unsigned>(width), static_cast<unsigned>(height),
                                                        AllPlanes, ZPixmap));
    if (!raw) return std::nullopt;
    Image image{width, height, {}};
    image.argb.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            image.argb.push_back(0xff000000u | static_cast<uint32_t>(XGetPixel(raw.get(), col, row) & 0xffffff));
        }
    }
    return image;
}

std::optional<Image> Screen::CaptureDrawn(int x, int y, int width, int height, std::chrono::nanoseconds timeout,
                                          std::chrono::milliseconds settle) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Image> last;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<Image> image = Capture(x, y, width, height);
        const auto now = std::chrono::steady_clock::now();
        const bool drawn = image && std::any_of(image->argb.begin(), image->argb.end(),
                                                [&](uint32_t pixel) { return pixel != image->argb.front(); });
        if (!drawn) {
            last.reset();
        } else if (!last || last->argb != image->argb) {
            last = std::move(image);
            since = now;
        } else if (now - since >= settle) {
            return image;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::optional<Image> Screen::CaptureWindow(unsigned long window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_.get(), window, &attributes) == 0) return std::nullopt;
    std::unique_ptr<XImage, ImageDeleter> raw(XGetImage(display_.get(), window, 0, 0,
                                                        static_cast<unsigned>(attributes.width),
                                                        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap));
    if (!raw) {
        (void)TakeLastError(display_.get());
        return std::nullopt;
    }
    const bool alpha = attributes.depth == 32;
    Image image{attributes.width, attributes.height, {}};
    for (int row = 0; row < attributes.height; ++row) {
        for (int col = 0; col < attributes.width; ++col) {
            const auto pixel = static_cast<uint32_t>(XGetPixel(raw.get(), col, row));
            image.argb.push_back(alpha ? pixel : (0xff000000u | (pixel & 0xffffff)));
        }
    }
    return image;
}

void Screen::PaintDesktop(unsigned long rgb) {
    Display* d = display_.get();
    XSetWindowBackground(d, DefaultRootWindow(d), rgb);
    XClearWindow(d, DefaultRootWindow(d));
    XSync(d, False);
}

void Screen::SetWorkArea(long x, long y, long width, long height) {
    Display* d = display_.get();
    const long values[4] = {x, y, width, height};
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values), 4);
    XSync(d, False);
}

void Screen::ClearWorkArea() {
    Display* d = display_.get();
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False));
    XSync(d, False);
}

WindowManagerStandIn::WindowManagerStandIn() : display_(OpenDisplay()) {
    Display* d = display_.get();
    if (d == nullptr) return;
    const Window root = DefaultRootWindow(d);
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &raw) == Success &&
        raw != nullptr) {
        XFree(raw);
        if (count == 1) return;  // a window manager runs
    }
    const Window self = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
    XChangeProperty(d, self, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&self), 1);
    const Atom supported[] = {XInternAtom(d, "_NET_WORKAREA", False)};
    XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 1);
    XChangeProperty(d, root, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&self), 1);
    XSync(d, False);
}

void Screen::ClaimCompositor() {
    Display* d = display_.get();
    if (compositorOwner_ == 0) {
        compositorOwner_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    }
    XSetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False), compositorOwner_, CurrentTime);
    XSync(d, False);
}

void Screen::ReleaseCompositor() {
    Display* d = display_.get();
    if (compositorOwner_ == 0) return;
    XDestroyWindow(d, compositorOwner_);
    compositorOwner_ = 0;
    XSync(d, False);
}

void Screen::RequestClose(unsigned long window) {
    Display* d = display_.get();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XSync(d, False);
}

void Screen::MovePointer(int x, int y) {
    XTestFakeMotionEvent(display_.get(), DefaultScreen(display_.get()), x, y, CurrentTime);
    XSync(display_.get(), False);
}

std::filesystem::path ScreenshotDir() {
    const auto dir = std::filesystem::path(ORVANE_SOURCE_DIR) / "test-output" / "screenshots" / "desktop";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

bool SavePNG(const Image& image, const std::filesystem::path& path) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int row = 0; row < image.height; ++row) {
        std::memcpy(data + static_cast<ptrdiff_t>(row) * stride,
                    image.argb.data() + static_cast<size_t>(row) * static_cast<size_t>(image.width),
                    static_cast<size_t>(image.width) * sizeof(uint32_t));
    }
    cairo_surface_mark_dirty(surface);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace orvane::platform::desktop::testing
