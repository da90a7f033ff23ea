// libei, the client side of a desktop's emulated-input server, loaded at run time:
// the library is newer than some systems the program runs on. Only the calls that
// a keyboard sender makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvane::platform::desktop {

class LibEi {
public:
    // The event types, capability and keymap type of libei's interface.
    static constexpr int kDisconnect = 2;
    static constexpr int kSeatAdded = 3;
    static constexpr int kDeviceRemoved = 6;
    static constexpr int kDevicePaused = 7;
    static constexpr int kDeviceResumed = 8;
    static constexpr int kKeyboardCapability = 4;
    static constexpr int kXkbKeymap = 1;

    // Null when the library does not load or lacks a call; error then says which.
    static std::unique_ptr<LibEi> Load(const std::string& path, std::string* error = nullptr);
    ~LibEi();
    LibEi(const LibEi&) = delete;
    LibEi& operator=(const LibEi&) = delete;

    void* (*newSender)(void*) = nullptr;
    void (*configureName)(void*, const char*) = nullptr;
    int (*setupBackendFd)(void*, int) = nullptr;
    void* (*unref)(void*) = nullptr;
    int (*getFd)(void*) = nullptr;
    void (*dispatch)(void*) = nullptr;
    void* (*getEvent)(void*) = nullptr;
    int (*eventType)(void*) = nullptr;
    void* (*eventSeat)(void*) = nullptr;
    void* (*eventDevice)(void*) = nullptr;
    void* (*eventUnref)(void*) = nullptr;
    int (*bindCapabilities)(void*, ...) = nullptr;
    bool (*hasCapability)(void*, int) = nullptr;
    void (*startEmulating)(void*, uint32_t) = nullptr;
    void (*keyboardKey)(void*, uint32_t, bool) = nullptr;
    void (*frame)(void*, uint64_t) = nullptr;
    uint64_t (*now)(void*) = nullptr;
    void* (*deviceKeymap)(void*) = nullptr;
    int (*keymapType)(void*) = nullptr;
    int (*keymapFd)(void*) = nullptr;
    size_t (*keymapSize)(void*) = nullptr;

private:
    LibEi() = default;
    void* library_ = nullptr;
};

}  // namespace orvane::platform::desktop
