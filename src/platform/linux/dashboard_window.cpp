/*
 * Decides where an address may go, builds the hint script for the page, and finds and loads the
 * module that holds the real window. NavigationFor and IsWebAddress share webHost, so both agree
 * on what counts as a web address. DashboardModulePath yields a path fit for LoadDashboardWindow,
 * which reaches the module through one C symbol and passes the hooks across.
 */
#include "platform/linux/dashboard_window.h"

#include <dlfcn.h>
#include <glib.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/utf8.h"

namespace orvane::platform::desktop {

namespace {

bool isWebScheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

bool isLoopbackHost(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost";
}

// The lower-cased scheme and host of a web address; nullopt for any other address.
std::optional<std::string> webHost(std::string_view uri) {
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return std::nullopt;
    const std::string scheme = base::ToLower(g_uri_get_scheme(parsed));
    const char* host = g_uri_get_host(parsed);
    std::string hostName = base::ToLower(host != nullptr ? host : "");
    // Both names are copied by now; host points into parsed and dies with it.
    g_uri_unref(parsed);
    if (!isWebScheme(scheme) || hostName.empty()) return std::nullopt;
    return hostName;
}

}  // namespace

Navigation NavigationFor(std::string_view uri) {
    if (uri.empty()) return Navigation::Stay;
    const auto host = webHost(uri);
    if (!host) return Navigation::Refuse;
    return isLoopbackHost(*host) ? Navigation::Stay : Navigation::Browser;
}

bool IsWebAddress(std::string_view uri) {
    return webHost(uri).has_value();
}

std::string PageHintScript(bool vibrancy, bool reduceTransparency) {
    return base::Sprintf(
        "document.documentElement.dataset.nativeVibrancy='%s';"
        "document.documentElement.dataset.reduceTransparency='%s';",
        vibrancy ? "1" : "0", reduceTransparency ? "1" : "0");
}

std::string DashboardModulePath() {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A bare name has no slash, so dlopen searches the library path for it.
    if (ec) return kDashboardModuleName;
    const std::filesystem::path beside = program.parent_path() / kDashboardModuleName;
    if (std::filesystem::exists(beside, ec)) return beside;
    return (program.parent_path() / ORVANE_DASHBOARD_MODULE_FROM_BIN / kDashboardModuleName).lexically_normal();
}

base::Expected<std::unique_ptr<DashboardWindow>> LoadDashboardWindow(const std::string& path,
                                                                     DashboardWindow::Hooks hooks) {
    // Never closed: a web engine cannot be unloaded from a running process.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return base::Fail(dlerror());
    auto* make = reinterpret_cast<decltype(&orvane_dashboard_window_new)>(dlsym(module, "orvane_dashboard_window_new"));
    if (make == nullptr) return base::Fail("no dashboard window in " + path);
    // The hooks are local to this call and passed by address, so the module must copy them, as
    // WebDashboardWindow does.
    return std::unique_ptr<DashboardWindow>(make(&hooks));
}

}  // namespace orvane::platform::desktop
