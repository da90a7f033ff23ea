// What the test's virtual input devices share: a connection of their own to a
// Wayland compositor, its seat, and the one manager global that makes the device.
// Not thread-safe; one test thread uses it.
#pragma once

#include <memory>
#include <string>

struct wl_display;
struct wl_interface;
struct wl_proxy;
struct wl_registry;
struct wl_seat;

namespace orvane::program::testing {

class SeatClient {
public:
    // Connects to the compositor's socket (a full path) and binds its seat and the
    // manager (version 1); nullptr with error filled when it cannot be reached or
    // offers no seat or no manager, which error calls `device` ("virtual keyboard").
    static std::unique_ptr<SeatClient> Connect(const std::string& socket, const wl_interface& manager,
                                               const std::string& device, std::string& error);
    ~SeatClient();
    SeatClient(const SeatClient&) = delete;
    SeatClient& operator=(const SeatClient&) = delete;

    wl_display* display() const { return display_; }
    wl_seat* seat() const { return seat_; }
    // The bound manager, for the device's owner to cast to its type and to destroy
    // (the protocols differ in how) before this connection goes.
    wl_proxy* manager() const { return manager_; }
    // Returns once the compositor has read every request sent so far.
    void Roundtrip() const;

private:
    SeatClient() = default;
    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);

    const wl_interface* managerInterface_ = nullptr;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_proxy* manager_ = nullptr;
};

}  // namespace orvane::program::testing
