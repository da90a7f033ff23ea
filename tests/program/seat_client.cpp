#include "program/seat_client.h"

#include <wayland-client.h>

#include <cstring>

namespace orvane::program::testing {

void SeatClient::global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* client = static_cast<SeatClient*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && client->seat_ == nullptr) {
        client->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, client->managerInterface_->name) == 0) {
        client->manager_ = static_cast<wl_proxy*>(wl_registry_bind(registry, name, client->managerInterface_, 1));
    }
}

namespace {

void globalRemove(void*, wl_registry*, uint32_t) {}

}  // namespace

std::unique_ptr<SeatClient> SeatClient::Connect(const std::string& socket, const wl_interface& manager,
                                                const std::string& device, std::string& error) {
    static const wl_registry_listener listener{&SeatClient::global, globalRemove};
    std::unique_ptr<SeatClient> client(new SeatClient());
    client->managerInterface_ = &manager;
    client->display_ = wl_display_connect(socket.c_str());
    if (client->display_ == nullptr) {
        error = "cannot connect to " + socket;
        return nullptr;
    }
    client->registry_ = wl_display_get_registry(client->display_);
    wl_registry_add_listener(client->registry_, &listener, client.get());
    wl_display_roundtrip(client->display_);
    if (client->seat_ == nullptr || client->manager_ == nullptr) {
        // The owner never saw the manager: it goes with the connection.
        if (client->manager_) wl_proxy_destroy(client->manager_);
        client->manager_ = nullptr;
        error = "the compositor offers no seat or no " + device;
        return nullptr;
    }
    return client;
}

SeatClient::~SeatClient() {
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
}

void SeatClient::Roundtrip() const {
    wl_display_roundtrip(display_);
}

}  // namespace orvane::program::testing
