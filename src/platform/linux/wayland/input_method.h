// Text straight into the focused field through an input method of the seat: the
// compositor hands a committed string to the application's text input, exactly
// as written, with no keymap and no clipboard; and the application reports the
// text around its caret to the input method, which gives the field's context.
// The seat takes one input method at a time, and the user's own (a CJK input
// method, say) must keep it: ours is made for one commit or one look at the field
// and let go at once, and where another holds the seat the compositor says so
// ("unavailable") and nothing is sent. The compositor activates an input method
// only while the focused application has its text input enabled for a field;
// without that (an application without text input, or one busy past the bound)
// nothing is sent either, and the keys take over. A window whose field did not take
// the input method within the bound is not waited for again until the focus has
// left it: every insertion into a program without text input (one through XWayland,
// say) waited out the whole bound before the keys went, 50 ms of each dictation.
// The look at the field when the recording starts is the one that waits; the text
// then goes by keys at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/linux/inserter.h"

namespace orvane::platform::desktop::wayland {

class Connection;

class InputMethod final : public FieldInput {
public:
    // Null without the compositor's input method manager or a seat.
    static std::unique_ptr<InputMethod> New(Connection& connection, FieldInputBounds bounds);

    Outcome Commit(std::string_view text) override;
    std::optional<platform::CursorContext> Context() override;
    // How often a field was waited for until the bound had passed.
    size_t Timeouts() const { return timeouts_; }

private:
    struct Session;
    InputMethod(Connection& connection, FieldInputBounds bounds) : connection_(connection), bounds_(bounds) {}
    // On the connection's thread: a session activated for the focused field, or null.
    std::unique_ptr<Session> open();

    Connection& connection_;
    const FieldInputBounds bounds_;
    // The focus (Connection::FocusChanges) whose field was not activated in time;
    // connection thread only.
    std::optional<uint64_t> withoutTextInput_;
    std::atomic<size_t> timeouts_{0};
};

}  // namespace orvane::platform::desktop::wayland
