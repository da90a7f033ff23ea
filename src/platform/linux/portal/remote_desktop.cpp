/*
 * Keeps one RemoteDesktop portal session on a thread of its own and sends key events and clipboard
 * calls through it. The worker connects, negotiates the session in open, publishes its state
 * through update, and then dispatches events until the destructor stops it. Keys from other
 * threads travel as queued jobs to that thread, where they go either to an EIS keyboard or to the
 * portal's Notify calls. Clipboard calls instead run on the caller's thread with a copy of the
 * session handle. The mutex mu_ guards what both sides share: status, handle, job queue and
 * clipboard listener.
 */
#include "platform/linux/portal/remote_desktop.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <map>
#include <utility>

#include "base/json_file.h"
#include "platform/linux/portal/libei.h"

namespace orvane::platform::desktop {

namespace {

using namespace std::chrono_literals;

constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kClipboardInterface = "org.freedesktop.portal.Clipboard";
// A bit in a set of device types: open asks for it in "types" and tests it in the "devices" that
// come back.
constexpr guint32 kKeyboardDevice = 1;
constexpr guint32 kPersistUntilRevoked = 2;
// How long a call into the session may take before it counts as failed.
constexpr auto kCallLimit = 5s;
// How long the desktop may take to hand an EIS client its keyboard.
constexpr auto kEisLimit = 5s;
// GNOME gives the seat the session's keyboard only with the keyboard's first event,
// and the applications that had none until then take a moment to bind it: keys in
// that moment are lost. A lone Shift wakes it at the start (it does nothing in an
// application), and the session counts as running once they have had the moment.
constexpr uint32_t kWakeKeysym = 0xffe1;  // Shift_L
constexpr auto kSeatSettle = 100ms;

// The evdev codes of the keys the session presses, for an EIS keyboard that tells
// no keymap (the standard PC layout).
const std::map<uint32_t, uint32_t> kStandardKeys = {
    {0xffe3, 29},  {0xffe4, 97},  {0xffe1, 42},  {0xffe2, 54}, {0xffe9, 56},
    {0xffea, 100}, {0xffeb, 125}, {0xffec, 126}, {0x76, 47},   {0xff63, 110},
};

// Serves both as a test for presence and as the version number. An error, a time-out after 5000 ms
// and a value that is no uint32 all give nullopt.
std::optional<guint32> interfaceVersion(GDBusConnection* bus, const char* interface) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kPortalBusName, kPortalObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    VariantPtr owned(reply);
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Unpacking "(v)" yields a new reference to the inner value, which needs an owner apart from
    // the reply's.
    VariantPtr inner(value);
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return g_variant_get_uint32(value);
}

}  // namespace

// A missing, unreadable or malformed token gives nullopt, and open then starts the session without
// one, so a bad file costs no more than a new question to the user.
std::optional<std::string> ReadRestoreToken(const std::filesystem::path& file) {
    auto read = base::readFileIfExists(file);
    if (!read || !read->found) return std::nullopt;
    std::string token = read->bytes;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    // The portal refuses a session whose token is not a UUID.
    if (!g_uuid_string_is_valid(token.c_str())) return std::nullopt;
    return token;
}

// Checked before writing, so that the file keeps its former content rather than receive something
// that ReadRestoreToken would reject. The newline added here is trimmed there.
base::Expected<void> WriteRestoreToken(const std::filesystem::path& file, const std::string& token) {
    if (!g_uuid_string_is_valid(token.c_str())) return base::Fail("The desktop gave a restore token that is no UUID.");
    return base::writeFileAtomic(file, token + "\n");
}

// A keyboard of the desktop's EIS server, driven through libei. Used on the
// session's thread only.
struct RemoteDesktop::Eis {
    std::unique_ptr<LibEi> lib;
    void* ei = nullptr;
    void* keyboard = nullptr;  // owned by the context
    // Kept apart from keyboard, so that a pause does not forget the device and a resume can
    // recognise it.
    bool paused = false;
    bool disconnected = false;
    guint32 sequence = 0;
    // Starts with the standard codes; learnKeymap overwrites those that the device's own keymap
    // places elsewhere.
    std::map<uint32_t, uint32_t> keys = kStandardKeys;  // keysym to evdev code
    GSource* watch = nullptr;

    // The watch goes first, since it polls the context's descriptor and calls back into this
    // object. The lib member is destroyed only after this body, so unref can still be called
    // through it.
    ~Eis() {
        if (watch != nullptr) {
            g_source_destroy(watch);
            g_source_unref(watch);
        }
        if (ei != nullptr) lib->unref(ei);
    }

    bool load(const std::string& path) {
        lib = LibEi::Load(path);
        return lib != nullptr;
    }

    // Success means only that the socket is set up. The keyboard arrives later through pump, and
    // ready tells when. The descriptor is closed here only if no context could be made; after that
    // it is left to setupBackendFd.
    bool connect(int fd, GMainContext* context) {
        ei = lib->newSender(nullptr);
        if (ei == nullptr) {
            close(fd);
            return false;
        }
        lib->configureName(ei, "Orvane");
        if (lib->setupBackendFd(ei, fd) != 0) return false;
        watch = g_unix_fd_source_new(lib->getFd(ei), G_IO_IN);
        // The callback holds a bare pointer to this object. Moving the unique_ptr that owns it, as
        // connectEis does, leaves the address unchanged.
        g_source_set_callback(watch, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer self) -> gboolean {
                                  static_cast<Eis*>(self)->pump();
                                  return G_SOURCE_CONTINUE;
                              }),
                              this, nullptr);
        // Attaching takes a reference of its own, which is why the destructor both destroys the
        // source and drops ours.
        g_source_attach(watch, context);
        return true;
    }

    bool ready() const { return keyboard != nullptr && !paused && !disconnected; }

    // Drains the queue and follows the device's life: a seat is bound for its keyboard, a resumed
    // keyboard becomes the one in use, and a pause, removal or disconnect makes ready false. Runs
    // whenever the session's context finds the descriptor readable.
    void pump() {
        lib->dispatch(ei);
        while (void* event = lib->getEvent(ei)) {
            const int type = lib->eventType(event);
            // Only types 6 to 8 are asked for their device. A seat event, type 3, falls outside
            // and leaves device null.
            const bool aboutDevice = type >= LibEi::kDeviceRemoved && type <= LibEi::kDeviceResumed;
            void* device = aboutDevice ? lib->eventDevice(event) : nullptr;
            if (type == LibEi::kSeatAdded) {
                // The capability list is variadic and ends at the null pointer.
                lib->bindCapabilities(lib->eventSeat(event), LibEi::kKeyboardCapability, nullptr);
            } else if (type == LibEi::kDeviceResumed && lib->hasCapability(device, LibEi::kKeyboardCapability)) {
                // A resume of the same device skips the parsing and keeps the codes already
                // learnt.
                if (keyboard != device) learnKeymap(device);
                keyboard = device;
                paused = false;
                // Each resume begins a new emulation with the next number: 1 for the first, 2
                // after a pause. Keys are sent only once this has been called.
                lib->startEmulating(keyboard, ++sequence);
            } else if (type == LibEi::kDevicePaused && device == keyboard) {
                paused = true;
            } else if (type == LibEi::kDeviceRemoved && device == keyboard) {
                keyboard = nullptr;
            } else if (type == LibEi::kDisconnect) {
                // Nothing clears this flag, so from here on send refuses every key.
                disconnected = true;
            }
            lib->eventUnref(event);
        }
    }

    // The evdev codes of our keysyms in the keyboard's own keymap, where it tells one.
    void learnKeymap(void* device) {
        // Each early return in this method leaves keys as it was, so a keyboard without a usable
        // keymap goes on with the codes known so far.
        void* keymap = lib->deviceKeymap(device);
        if (keymap == nullptr || lib->keymapType(keymap) != LibEi::kXkbKeymap) return;
        const size_t size = lib->keymapSize(keymap);
        // A size of 0 makes mmap fail, which ends the attempt like any other failure.
        void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, lib->keymapFd(keymap), 0);
        if (text == MAP_FAILED) return;
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        // strnlen keeps a terminating NUL, where size counts one, out of the text to parse.
        xkb_keymap* parsed = xkb_keymap_new_from_buffer(context, static_cast<const char*>(text),
                                                        strnlen(static_cast<const char*>(text), size),
                                                        XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        // The compiled keymap does not refer to the text, so the mapping can go before the result
        // is read.
        munmap(text, size);
        if (parsed != nullptr) {
            std::map<uint32_t, uint32_t> found;
            // XKB codes are the evdev codes plus 8. Stopping at 8 keeps the subtraction below from
            // wrapping, and also ends the countdown where the keymap's lowest code is smaller.
            for (xkb_keycode_t code = xkb_keymap_max_keycode(parsed);
                 code >= xkb_keymap_min_keycode(parsed) && code >= 8; --code) {
                const xkb_keysym_t* syms = nullptr;
                // Looks only at the first layout and its unshifted level, so a keysym that needs a
                // modifier is not found.
                const int count = xkb_keymap_key_get_syms_by_level(parsed, code, 0, 0, &syms);
                // The lowest code wins: the main block's key before any copy of it.
                for (int i = 0; i < count; ++i) {
                    // On a layout with keysym 0x76 at XKB code 60, this stores 60 - 8 = 52 in
                    // place of the standard 47. Had a code 200 carried it too, its 192 would have
                    // been stored earlier and is overwritten now.
                    if (kStandardKeys.contains(syms[i])) found[syms[i]] = code - 8;
                }
            }
            // Merged rather than assigned: a keysym that the keymap lacks keeps its code.
            for (const auto& [keysym, code] : found) keys[keysym] = code;
            xkb_keymap_unref(parsed);
        }
        xkb_context_unref(context);
    }

    // False when the keyboard is not ready or a keysym has no code. In the second case the events
    // before it have already been handed to libei.
    bool send(const std::vector<KeysymEvent>& events) {
        if (!ready()) return false;
        for (const KeysymEvent& event : events) {
            const auto code = keys.find(event.keysym);
            if (code == keys.end()) return false;
            lib->keyboardKey(keyboard, code->second, event.press);
            // Each event closes a frame with its own timestamp, so a press and its release are
            // separate steps, in the order given.
            lib->frame(keyboard, lib->now(ei));
        }
        lib->dispatch(ei);
        return true;
    }
};

// Everything the session's thread works with. Other threads get at it through a job or the copies
// kept under the owner's mu_; portal.Stop is the exception.
struct RemoteDesktop::Worker {
    Worker(RemoteDesktopOptions o, RemoteDesktop* self) : options(std::move(o)), owner(self) {}

    RemoteDesktopOptions options;
    RemoteDesktop* owner;
    PortalConnection portal;
    // The handle the portal gave, empty while there is nothing to close. owner->session_ is the
    // copy for other threads, set only once the session runs.
    std::string session;
    std::unique_ptr<Eis> eis;
    bool running = false;  // the session's thread only

    void run();
    void open();
    bool connectEis(guint32 version);
    bool notify(const std::vector<KeysymEvent>& keys);
    void fail(RemoteDesktopState state, std::string message);
};

// Clears the shared handle and sets the state under one lock, so no caller sees a failed state
// beside a usable handle. The worker's own handle is left alone: run still has to close a session
// that was created and then refused.
void RemoteDesktop::Worker::fail(RemoteDesktopState state, std::string message) {
    running = false;
    owner->update([&](RemoteDesktopStatus& status) {
        owner->session_.clear();
        status.state = state;
        status.message = std::move(message);
    });
}

void RemoteDesktop::Worker::run() {
    // The clipboard's answers are written here: a requestor that closes its end early
    // makes the write fail, rather than end the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Has to precede Connect and each Subscribe, since a subscription is bound to the context that
    // is the default at that moment.
    g_main_context_push_thread_default(portal.Context());
    auto connected = portal.Connect(options.busAddress, options.appId);
    unsigned closed = 0;
    unsigned vanished = 0;
    unsigned clipboardSignals = 0;
    if (!connected) {
        fail(RemoteDesktopState::Unavailable, connected.error().message);
    } else {
        // The clipboard's signals name the session in their first argument; they come
        // as soon as the session starts, so the subscription comes first.
        clipboardSignals = portal.Subscribe(
            kClipboardInterface, nullptr, kPortalObjectPath,
            +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant* parameters,
                gpointer self) {
                auto* worker = static_cast<Worker*>(self);
                if (g_variant_n_children(parameters) < 1) return;
                // Until open stores the handle, session is empty and no signal matches it.
                VariantPtr handle(g_variant_get_child_value(parameters, 0));
                if (!g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH) ||
                    worker->session != g_variant_get_string(handle.get(), nullptr)) {
                    return;
                }
                ClipboardSignal signals;
                {
                    std::lock_guard lock(worker->owner->mu_);
                    // Copied under the lock and called after it, so that the listener may itself
                    // call CallClipboard, which takes mu_.
                    signals = worker->owner->clipboardSignals_;
                    if (!signals && std::string(name) == "SelectionOwnerChanged") {
                        // Without a listener the newest owner change is kept, replacing an older
                        // one, for SetClipboardSignals to deliver. The extra reference is needed
                        // because GDBus lends parameters only for the callback.
                        worker->owner->unheardOwner_.reset(g_variant_ref(parameters));
                    }
                }
                if (signals) signals(name, parameters);
            },
            this);
        open();
        // Also true after a refusal, when the handle exists though the session never ran.
        if (!session.empty()) {
            // A portal that stops takes the session with it, and says nothing of it.
            vanished = g_dbus_connection_signal_subscribe(
                portal.Bus(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                "/org/freedesktop/DBus", kPortalBusName, G_DBUS_SIGNAL_FLAGS_NONE,
                +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer self) {
                    auto* worker = static_cast<Worker*>(self);
                    if (!worker->running) return;
                    // Emptied so that the end of run does not try to close a session that went
                    // with its portal.
                    worker->session.clear();
                    worker->fail(RemoteDesktopState::Closed, kRemoteDesktopPortalStopped);
                },
                this, nullptr);
            closed = portal.Subscribe(
                "org.freedesktop.portal.Session", "Closed", session.c_str(),
                +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer self) {
                    auto* worker = static_cast<Worker*>(self);
                    worker->session.clear();
                    // A session that never ran ends after a refusal: that stays the answer.
                    if (!worker->running) return;
                    worker->fail(RemoteDesktopState::Closed, kRemoteDesktopClosed);
                },
                this);
        }
    }
    // Reached after a failure too: the thread stays to serve queued jobs, which find running false
    // and send nothing, until the destructor stops it.
    portal.RunUntilStopped();
    // An id of 0 stands for a subscription never made. The others end here because their callbacks
    // hold a pointer to this worker.
    for (unsigned id : {closed, vanished, clipboardSignals}) {
        if (id != 0) g_dbus_connection_signal_unsubscribe(portal.Bus(), id);
    }
    // Released while the context its watch is attached to still exists, and before the session
    // that lent the keyboard is closed.
    eis.reset();
    if (!session.empty()) portal.CloseSession(session);
    portal.Close();
    g_main_context_pop_thread_default(portal.Context());
}

// Takes the portal's steps in their fixed order: create the session, ask for the clipboard, select
// the keyboard, start. A step that cannot be done ends as Unavailable; only a missing consent ends
// as Refused, the state in which PortalInsertion::AskAgain may open another session.
void RemoteDesktop::Worker::open() {
    const std::optional<guint32> version = interfaceVersion(portal.Bus(), kRemoteDesktopInterface);
    if (!version) return fail(RemoteDesktopState::Unavailable, kRemoteDesktopMissing);
    auto created = portal.Request(kRemoteDesktopInterface, "CreateSession", [&](const std::string& token) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&builder, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
        return g_variant_new("(a{sv})", &builder);
    });
    if (!created) return fail(RemoteDesktopState::Unavailable, created.error().message);
    const char* handle = nullptr;
    if (created->response != 0 || !g_variant_lookup(created->results.get(), "session_handle", "&s", &handle)) {
        return fail(RemoteDesktopState::Unavailable, "The desktop opened no remote desktop session.");
    }
    // Copied because handle points into created. From now on clipboard signals can match, and run
    // closes the session whatever happens next.
    session = handle;

    // The clipboard is asked for between the session's creation and its start.
    if (options.clipboard && interfaceVersion(portal.Bus(), kClipboardInterface)) {
        GVariant* reply = g_dbus_connection_call_sync(
            portal.Bus(), kPortalBusName, kPortalObjectPath, kClipboardInterface, "RequestClipboard",
            g_variant_new("(o@a{sv})", session.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // The outcome is not examined here: the answer to Start tells whether the clipboard was
        // enabled, and without it the session still serves keys.
        if (reply != nullptr) g_variant_unref(reply);
    }

    const std::optional<std::string> restore = ReadRestoreToken(options.tokenFile);
    auto selected = portal.Request(kRemoteDesktopInterface, "SelectDevices", [&](const std::string& token) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&builder, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
        g_variant_builder_add(&builder, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
        if (restore) g_variant_builder_add(&builder, "{sv}", "restore_token", g_variant_new_string(restore->c_str()));
        return g_variant_new("(oa{sv})", session.c_str(), &builder);
    });
    if (!selected) return fail(RemoteDesktopState::Unavailable, selected.error().message);
    if (selected->response != 0)
        return fail(RemoteDesktopState::Unavailable, "The desktop offers no keyboard to control.");

    // Here the desktop asks the user, unless the restore token stands for an earlier yes.
    auto started = portal.Request(kRemoteDesktopInterface, "Start", [&](const std::string& token) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        return g_variant_new("(osa{sv})", session.c_str(), "", &builder);
    });
    if (!started) return fail(RemoteDesktopState::Unavailable, started.error().message);
    // Stays 0 when the answer has no "devices" entry, which then counts as a refusal. A value of 3
    // contains the keyboard bit (3 & 1 = 1), a value of 2 does not.
    guint32 devices = 0;
    g_variant_lookup(started->results.get(), "devices", "u", &devices);
    // GNOME answers a yes without "Allow Remote Interaction" with no device at all.
    if (started->response != 0 || (devices & kKeyboardDevice) == 0) {
        return fail(RemoteDesktopState::Refused, kRemoteDesktopRefused);
    }
    // The "b" format writes a gboolean, which is an int, so a C++ bool would be too small.
    gboolean clipboard = FALSE;
    g_variant_lookup(started->results.get(), "clipboard_enabled", "b", &clipboard);
    // Trouble with the token does not fail the session. It is reported beside the Running state,
    // since its only effect is another question at a later start.
    std::string tokenError;
    const char* next = nullptr;
    if (g_variant_lookup(started->results.get(), "restore_token", "&s", &next)) {
        // The token in each answer replaces the file's, so the next session presents the latest
        // one.
        if (auto written = WriteRestoreToken(options.tokenFile, next); !written) tokenError = written.error().message;
    } else {
        tokenError = "The desktop gave no restore token: it will ask again at the next start.";
    }

    const bool throughEis = connectEis(*version);
    const std::vector<KeysymEvent> wake = {{kWakeKeysym, true}, {kWakeKeysym, false}};
    (void)(eis ? eis->send(wake) : notify(wake));
    // Waits by iterating the context instead of sleeping, so EIS events, signals and queued jobs
    // are still handled meanwhile.
    GSource* settle = g_timeout_source_new(static_cast<guint>(kSeatSettle.count()));
    bool settled = false;
    g_source_set_callback(
        settle,
        +[](gpointer done) -> gboolean {
            *static_cast<bool*>(done) = true;
            return G_SOURCE_REMOVE;
        },
        &settled, nullptr);
    g_source_attach(settle, portal.Context());
    while (!settled) g_main_context_iteration(portal.Context(), TRUE);
    g_source_unref(settle);
    // Until this is set, jobs dispatched during the waits above send no keys.
    running = true;
    // Handle and state change together, so a thread that sees Running also finds the handle that
    // CallClipboard needs.
    owner->update([&](RemoteDesktopStatus& status) {
        owner->session_ = session;
        status.state = RemoteDesktopState::Running;
        status.message.clear();
        status.tokenError = tokenError;
        status.eis = throughEis;
        status.clipboard = clipboard;
    });
}

// EIS where the portal has it (version 2) and libei loads; once connected, the
// Notify calls are refused, so a failure past that point ends the session's keys.
bool RemoteDesktop::Worker::connectEis(guint32 version) {
    // False leaves the keys to the Notify calls; true means that they go to the EIS keyboard.
    if (options.libei.empty() || version < 2) return false;
    auto candidate = std::make_unique<Eis>();
    if (!candidate->load(options.libei)) return false;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        portal.Bus(), kPortalBusName, kPortalObjectPath, kRemoteDesktopInterface, "ConnectToEIS",
        g_variant_new("(o@a{sv})", session.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, nullptr);
    if (reply == nullptr) return false;
    // The reply carries an index into the descriptor list, not a descriptor.
    gint32 index = 0;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The list hands out a duplicate, which stays open when the list is released on the next line.
    const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fds != nullptr) g_object_unref(fds);
    if (fd < 0 || !candidate->connect(fd, portal.Context())) return false;
    eis = std::move(candidate);
    const auto deadline = std::chrono::steady_clock::now() + kEisLimit;
    while (!eis->ready() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(portal.Context(), TRUE);
    return true;
}

// One blocking call per event keeps presses and releases in order. It stops at the first failure,
// when earlier events have already been delivered.
bool RemoteDesktop::Worker::notify(const std::vector<KeysymEvent>& keys) {
    for (const KeysymEvent& key : keys) {
        // The portal takes the keysym as a signed integer, hence the cast, and the state as 1 for
        // a press and 0 for a release. The limit is 5 * 1000 = 5000 ms for each event.
        GVariant* reply = g_dbus_connection_call_sync(
            portal.Bus(), kPortalBusName, kPortalObjectPath, kRemoteDesktopInterface, "NotifyKeyboardKeysym",
            g_variant_new("(o@a{sv}iu)", session.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                          static_cast<gint32>(key.keysym), key.press ? 1u : 0u),
            nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kCallLimit.count() * 1000), nullptr, nullptr);
        if (reply == nullptr) return false;
        g_variant_unref(reply);
    }
    return true;
}

RemoteDesktop::RemoteDesktop(RemoteDesktopOptions options)
    : worker_(std::make_unique<Worker>(std::move(options), this)) {
    // Started in the body, not in the initializer list, because run uses the owner's mutex and
    // status, which must have been built by then.
    thread_ = std::thread([this] { worker_->run(); });
}

RemoteDesktop::~RemoteDesktop() {
    // Cancels the calls that were given the cancellable and ends the wait loops. A call without
    // it, such as one from notify, first runs to its own time limit, and the join waits for that.
    worker_->portal.Stop();
    thread_.join();
}

// change runs with mu_ held, so it must not call Status or anything else that locks it.
void RemoteDesktop::update(const std::function<void(RemoteDesktopStatus&)>& change) {
    {
        std::lock_guard lock(mu_);
        change(status_);
    }
    changed_.notify_all();
}

RemoteDesktopStatus RemoteDesktop::WaitStarted(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // When the time runs out, the status is returned as it is and may still say Starting.
    changed_.wait_for(lock, timeout, [&] { return status_.state != RemoteDesktopState::Starting; });
    return status_;
}

RemoteDesktopStatus RemoteDesktop::Status() const {
    std::lock_guard lock(mu_);
    return status_;
}

// One piece of work handed to the session's thread. The stage goes from Waiting to Running to Done
// there, or from Waiting to Abandoned when the caller gives up. It has its own mutex, so that the
// work is free to take mu_, and is shared because either side may be the last to let go.
struct RemoteDesktop::Job {
    enum class Stage { Waiting, Running, Done, Abandoned };
    std::function<void(Worker&)> work;
    std::mutex mu;
    std::condition_variable changed;
    Stage stage = Stage::Waiting;
};

// Takes whatever is queued, so one wake-up may serve several jobs and a later one find none.
void RemoteDesktop::runJobs() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::lock_guard lock(mu_);
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        {
            std::lock_guard lock(job->mu);
            // Checked and set to Running under one lock, so the caller cannot abandon a job that
            // is just beginning.
            if (job->stage == Job::Stage::Abandoned) continue;
            job->stage = Job::Stage::Running;
        }
        // Runs without either lock held, since the work may block for seconds or lock mu_ itself.
        job->work(*worker_);
        {
            std::lock_guard lock(job->mu);
            job->stage = Job::Stage::Done;
        }
        job->changed.notify_all();
    }
}

// True only if the work has finished. It may therefore capture the caller's locals by reference:
// it is either waited for to its end or never begun.
bool RemoteDesktop::onSession(std::function<void(Worker&)> work) {
    // The job goes over in our own queue; the main context only wakes the thread.
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(job);
    }
    // On the session's own thread while it dispatches, GLib calls the function at once, so a
    // listener that comes back here does not wait for itself.
    g_main_context_invoke(
        worker_->portal.Context(),
        +[](gpointer self) -> gboolean {
            static_cast<RemoteDesktop*>(self)->runJobs();
            return G_SOURCE_REMOVE;
        },
        this);
    std::unique_lock lock(job->mu);
    // Up to 5 s * 2 = 10 s for the job to finish.
    job->changed.wait_for(lock, kCallLimit * 2, [&] { return job->stage == Job::Stage::Done; });
    // Work that has begun is waited for: it uses what the caller lent it.
    if (job->stage == Job::Stage::Running) job->changed.wait(lock, [&] { return job->stage == Job::Stage::Done; });
    // Marks the job so that runJobs skips it: its captures may be gone by the time the thread gets
    // to it.
    if (job->stage == Job::Stage::Waiting) job->stage = Job::Stage::Abandoned;
    return job->stage == Job::Stage::Done;
}

bool RemoteDesktop::SendKeys(const std::vector<KeysymEvent>& keys) {
    // On the session's thread, which owns the EIS context.
    bool sent = false;
    const bool ran = onSession([&](Worker& worker) {
        // sent stays false when the session is not running, so the job can have run without a key
        // going out.
        if (worker.running) sent = worker.eis ? worker.eis->send(keys) : worker.notify(keys);
    });
    return ran && sent;
}

// Runs on the caller's thread, not as a job, and may block it for up to 5 s. Descriptors that come
// with the reply are returned through fds.
base::Expected<VariantPtr> RemoteDesktop::CallClipboard(const char* method, GVariant* arguments, GUnixFDList** fds) {
    std::string session;
    {
        std::lock_guard lock(mu_);
        session = session_;
    }
    // The argument tuple gains the session handle in front.
    g_variant_ref_sink(arguments);
    // Owns the sunk reference, so that a floating tuple is freed on the early return as well.
    VariantPtr owned(arguments);
    if (session.empty()) return base::Fail("The remote desktop session is not running.");
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
    g_variant_builder_add(&builder, "o", session.c_str());
    GVariantIter iter;
    g_variant_iter_init(&iter, arguments);
    // Copies the children behind the handle: a tuple of type "(su)" goes out as "(osu)".
    while (GVariant* child = g_variant_iter_next_value(&iter)) {
        g_variant_builder_add_value(&builder, child);
        g_variant_unref(child);
    }
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        worker_->portal.Bus(), kPortalBusName, kPortalObjectPath, kClipboardInterface, method,
        g_variant_builder_end(&builder), nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kCallLimit.count() * 1000),
        nullptr, fds, nullptr, &raw);
    if (reply == nullptr) {
        base::Error error =
            base::Errorf("The desktop's clipboard refused %s: %s", method, raw ? raw->message : "no answer");
        if (raw != nullptr) g_error_free(raw);
        return base::Fail(std::move(error));
    }
    return VariantPtr(reply);
}

// Installs the listener, or removes it when given an empty one, and then delivers the owner change
// that arrived while there was none.
void RemoteDesktop::SetClipboardSignals(ClipboardSignal signals) {
    VariantPtr unheard;
    // Swapped on the session's thread, where they are called: once this returns, the
    // ones before are not running and never run again.
    auto swap = [&] {
        std::lock_guard lock(mu_);
        clipboardSignals_ = signals;
        // An empty listener leaves the stored change in place for the next real one.
        if (signals) unheard = std::move(unheardOwner_);
    };
    // A job that did not run was abandoned, so the swap is made here instead and happens once in
    // either case.
    if (!onSession([&](Worker&) { swap(); })) swap();
    // Called on the caller's thread and outside mu_, so the listener must be ready to be called
    // before this function returns.
    if (unheard) signals("SelectionOwnerChanged", unheard.get());
}

}  // namespace orvane::platform::desktop
