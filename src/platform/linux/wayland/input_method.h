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
// nothing is sent either, and the keys take over.
#pragma once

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

private:
    struct Session;
    InputMethod(Connection& connection, FieldInputBounds bounds) : connection_(connection), bounds_(bounds) {}

    Connection& connection_;
    const FieldInputBounds bounds_;
};

}  // namespace orvane::platform::desktop::wayland
