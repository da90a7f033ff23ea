#include "platform/linux/wayland/input_method.h"

#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "input-method-unstable-v2-client.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/wayland/connection.h"
#include "text-input-unstable-v3-client.h"

namespace orvane::platform::desktop::wayland {

namespace {

using Clock = std::chrono::steady_clock;

// How long a release waits for the compositor to confirm it.
constexpr std::chrono::milliseconds kReleaseBound{500};

struct Surrounding {
    std::string text;
    uint32_t cursor = 0, anchor = 0;  // byte offsets into text
    bool operator==(const Surrounding&) const = default;
};

// The focused field as the compositor describes it.
struct Field {
    bool active = false;
    std::optional<Surrounding> surrounding;  // none: the field reports no text
    uint32_t hint = 0, purpose = 0;
};

bool secret(const Field& field) {
    constexpr uint32_t hidden =
        ZWP_TEXT_INPUT_V3_CONTENT_HINT_HIDDEN_TEXT | ZWP_TEXT_INPUT_V3_CONTENT_HINT_SENSITIVE_DATA;
    return (field.hint & hidden) != 0 || field.purpose == ZWP_TEXT_INPUT_V3_CONTENT_PURPOSE_PASSWORD ||
           field.purpose == ZWP_TEXT_INPUT_V3_CONTENT_PURPOSE_PIN;
}

bool onCharacterBoundary(const std::string& text, uint32_t offset) {
    return offset == text.size() || (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80);
}

}  // namespace

// One input method of the seat, from its making to its release. Connection thread only.
struct InputMethod::Session {
    Connection& connection;
    zwp_input_method_v2* object = nullptr;
    uint32_t dones = 0;  // the serial a commit names
    bool unavailable = false;
    Field pending, current;  // pending is applied at each done

    explicit Session(Connection& c) : connection(c) {}
    ~Session() {
        zwp_input_method_v2_destroy(object);
        // The seat is free for the user's own input method only once the compositor
        // has seen the release; one that starts right after an insertion would
        // otherwise be refused the seat. The answer to a sync says it has.
        bool released = false;
        static const wl_callback_listener synced = {
            .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; },
        };
        wl_callback* sync = wl_display_sync(connection.display());
        wl_callback_add_listener(sync, &synced, &released);
        (void)connection.DispatchUntil([&] { return released; }, Clock::now() + kReleaseBound);
        wl_callback_destroy(sync);
    }
    bool active() const { return !unavailable && dones > 0 && current.active; }

    // Made and waited for until the compositor has activated it for a field, until
    // another input method is found to hold the seat, or until the bound has passed.
    static std::unique_ptr<Session> Open(Connection& connection, std::chrono::milliseconds bound) {
        static const zwp_input_method_v2_listener listener = {
            .activate =
                [](void* data, zwp_input_method_v2*) {
                    // A new field: what was known of the last one no longer holds.
                    static_cast<Session*>(data)->pending = Field{};
                    static_cast<Session*>(data)->pending.active = true;
                },
            .deactivate = [](void* data, zwp_input_method_v2*) { static_cast<Session*>(data)->pending.active = false; },
            .surrounding_text =
                [](void* data, zwp_input_method_v2*, const char* text, uint32_t cursor, uint32_t anchor) {
                    static_cast<Session*>(data)->pending.surrounding = Surrounding{text, cursor, anchor};
                },
            .text_change_cause = [](void*, zwp_input_method_v2*, uint32_t) {},
            .content_type =
                [](void* data, zwp_input_method_v2*, uint32_t hint, uint32_t purpose) {
                    auto* session = static_cast<Session*>(data);
                    session->pending.hint = hint;
                    session->pending.purpose = purpose;
                },
            .done =
                [](void* data, zwp_input_method_v2*) {
                    auto* session = static_cast<Session*>(data);
                    ++session->dones;
                    session->current = session->pending;
                },
            .unavailable = [](void* data, zwp_input_method_v2*) { static_cast<Session*>(data)->unavailable = true; },
        };
        const Globals& globals = connection.globals();
        auto session = std::make_unique<Session>(connection);
        session->object = zwp_input_method_manager_v2_get_input_method(globals.inputMethods, globals.seat);
        zwp_input_method_v2_add_listener(session->object, &listener, session.get());
        (void)connection.DispatchUntil([&] { return session->unavailable || session->active(); }, Clock::now() + bound);
        return session;
    }
};

std::unique_ptr<InputMethod::Session> InputMethod::open() {
    const std::optional<uint64_t> focus = connection_.FocusChanges();
    if (focus && withoutTextInput_ == focus) return nullptr;
    std::unique_ptr<Session> session = Session::Open(connection_, bounds_.activation);
    if (session->active()) return session;
    if (!session->unavailable) {
        withoutTextInput_ = focus;
        ++timeouts_;
    }
    return nullptr;
}

std::unique_ptr<InputMethod> InputMethod::New(Connection& connection, FieldInputBounds bounds) {
    const Globals& globals = connection.globals();
    if (!globals.inputMethods || !globals.seat) return nullptr;
    return std::unique_ptr<InputMethod>(new InputMethod(connection, bounds));
}

InputMethod::Outcome InputMethod::Commit(std::string_view text) {
    const std::string owned(text);
    return connection_.Call([&] {
        std::unique_ptr<Session> session = open();
        if (!session) return Outcome::NotTaken;
        const std::optional<Surrounding> before = session->current.surrounding;
        const uint32_t seen = session->dones;
        zwp_input_method_v2_commit_string(session->object, owned.c_str());
        zwp_input_method_v2_commit(session->object, session->dones);
        // A field that reports no text cannot show the arrival; one that does reports
        // its new text once it has taken ours.
        if (!before) return Outcome::Arrived;
        (void)connection_.DispatchUntil(
            [&] {
                return session->unavailable ||
                       (session->dones > seen && (!session->current.active || session->current.surrounding != before));
            },
            Clock::now() + bounds_.arrival);
        return session->current.surrounding != before ? Outcome::Arrived : Outcome::Unconfirmed;
    });
}

std::optional<platform::CursorContext> InputMethod::Context() {
    const std::optional<Field> field = connection_.Call([&]() -> std::optional<Field> {
        std::unique_ptr<Session> session = open();
        if (!session) return std::nullopt;
        return session->current;
    });
    if (!field || !field->surrounding) return std::nullopt;
    platform::CursorContext out;
    if (secret(*field)) return out;
    const Surrounding& around = *field->surrounding;
    if (!onCharacterBoundary(around.text, around.cursor) || !onCharacterBoundary(around.text, around.anchor) ||
        !base::IsValidUTF8(around.text)) {
        return std::nullopt;
    }
    // With a selection, its start stands for the caret. The offsets count within
    // the text the field reports, which may start after the field's own start.
    const uint32_t start = std::min(around.cursor, around.anchor), end = std::max(around.cursor, around.anchor);
    const std::string_view before = std::string_view(around.text).substr(0, start);
    out.Available = true;
    out.BeforeCursor = BeforeCaretWindow(before);
    out.CaretOffset = static_cast<int64_t>(base::UTF16Length(before));
    out.SelectionLen =
        static_cast<int64_t>(base::UTF16Length(std::string_view(around.text).substr(start, end - start)));
    return out;
}

}  // namespace orvane::platform::desktop::wayland
