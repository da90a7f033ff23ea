// A mouse for tests on a Wayland compositor: a virtual pointer
// (zwlr_virtual_pointer_v1) of its own connection that moves to a point of the
// layout and clicks the left button. Its presence alone gives the seat a pointer, so
// that clients get pointer events at all. Not thread-safe; one test thread uses it.
#pragma once

#include <memory>
#include <string>

namespace orvane::program::testing {

class VirtualPointer {
public:
    // Connects to the compositor's socket (a full path); nullptr with error filled when
    // it cannot be reached or offers no virtual pointer.
    static std::unique_ptr<VirtualPointer> Connect(const std::string& socket, std::string& error);
    ~VirtualPointer();
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;

    // Moves to (x, y) of a layout width x height pixels large (the outputs' extent),
    // then presses and releases the left button there; returns once the compositor
    // has read it.
    void Click(int x, int y, int width, int height);

    struct State;

private:
    explicit VirtualPointer(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace orvane::program::testing
