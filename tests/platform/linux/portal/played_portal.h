// A desktop portal played on a private D-Bus bus for the portal tests: the bus is a
// real dbus-daemon, the portal a small GDBus object with the interfaces a test gives
// it, answering each call as the test's handler says, in the portal's request
// pattern (a Request object whose Response signal carries the outcome) or directly.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::platform::desktop::testing {

// The RemoteDesktop interface as the played portal offers it.
inline constexpr const char* kRemoteDesktopIntrospection = R"xml(
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>)xml";

class PlayedPortal {
public:
    // How the portal answers one call.
    struct Answer {
        bool request = true;          // a Request object and its Response, else a direct reply
        guint32 response = 0;         // the Response's code
        GVariant* results = nullptr;  // the Response's a{sv} (empty when null); floating
        GVariant* reply = nullptr;    // the direct reply's tuple (none when null); floating
        std::string error;            // a direct reply that fails with this message
    };
    // Called on the portal's thread with each call but Register, which it answers itself.
    using Handler = std::function<Answer(const std::string& method, GVariant* parameters)>;

    // introspection: the interfaces served (the host registry is added); versions:
    // the "version" property of each interface that has one.
    PlayedPortal(const std::string& introspection, Handler handler, std::map<std::string, guint32> versions = {});
    ~PlayedPortal();

    const std::string& Address() const { return address_; }
    // The methods called, in order.
    std::vector<std::string> Calls();
    // Waits until the method was called; the session handle it was called with (its
    // first argument, empty when that is no object path). Nullopt after 5 s.
    std::optional<std::string> WaitForCall(const std::string& method);
    // The unique name of the last caller.
    std::string Client();
    // Sends a signal to the last caller, from the calling thread (signals sent one
    // after another keep their order).
    void Emit(const char* path, const char* interface, const char* signal, GVariant* parameters);
    // Gives up the portal's name, as a portal that stops does.
    void Stop();

private:
    void serve(std::promise<void>& ready);
    void answer(const char* sender, const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);

    const std::string introspection_;
    const Handler handler_;
    const std::map<std::string, guint32> versions_;
    GPid daemon_ = 0;
    std::string address_;
    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable called_;
    std::vector<std::string> calls_;
    std::map<std::string, std::string> sessions_;  // by method: the session handle it was called with
    std::string client_;
};

}  // namespace orvane::platform::desktop::testing
