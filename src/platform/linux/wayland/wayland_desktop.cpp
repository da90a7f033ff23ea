#include "platform/linux/wayland/wayland_desktop.h"

#include "platform/linux/wayland/clipboard.h"
#include "platform/linux/wayland/connection.h"
#include "platform/linux/wayland/input_method.h"
#include "platform/linux/wayland/keyboard.h"

namespace orvane::platform::desktop {

base::Expected<std::unique_ptr<WaylandDesktop>> WaylandDesktop::Connect(const std::string& display,
                                                                        FieldInputBounds fieldInput) {
    auto connection = wayland::Connection::Open(display);
    if (!connection) return base::Fail(connection.error().message);
    return std::unique_ptr<WaylandDesktop>(new WaylandDesktop(std::move(*connection), fieldInput));
}

WaylandDesktop::WaylandDesktop(std::unique_ptr<wayland::Connection> connection, FieldInputBounds fieldInput)
    : connection_(std::move(connection)) {
    const wayland::Globals& globals = connection_->globals();
    offers_.virtualKeyboard = globals.keyboards && globals.seat;
    offers_.dataControl = globals.extDataControl   ? "ext_data_control_v1"
                          : globals.wlrDataControl ? "zwlr_data_control_v1"
                                                   : "";
    offers_.foreignToplevels = globals.toplevels != nullptr;
    offers_.layerShell = globals.layerShell;
    offers_.inputMethod = globals.inputMethods && globals.seat;
    clipboard_ = wayland::NewDataControlClipboard(*connection_);
    keys_ = wayland::VirtualKeyboard::New(*connection_);
    field_ = wayland::InputMethod::New(*connection_, fieldInput);
}

WaylandDesktop::~WaylandDesktop() {
    // They use the connection.
    field_.reset();
    keys_.reset();
    clipboard_.reset();
}

KeySender* WaylandDesktop::Keys() {
    return keys_.get();
}

std::string WaylandDesktop::ActiveAppName() {
    wayland::ActiveWindow window = connection_->Active();
    return window.appId.empty() ? window.title : window.appId;
}

FieldInput* WaylandDesktop::Field() {
    return field_.get();
}

size_t WaylandDesktop::KeymapUploads() {
    return keys_ ? keys_->KeymapUploads() : 0;
}

size_t WaylandDesktop::FieldTimeouts() {
    return field_ ? field_->Timeouts() : 0;
}

}  // namespace orvane::platform::desktop
