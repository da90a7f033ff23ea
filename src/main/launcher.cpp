// The executable "orvane". A control command ("orvane --ipc down", which a
// compositor's key binding runs on every press and release of the trigger) is sent
// from here, on the few libraries it needs: loading the whole program's (the
// toolkit, the web engine's neighbours, the sound server's client, about 120 in all)
// would cost it tens of milliseconds. Everything else, the usage listing and flag
// errors included, is the program module's (orvane-program.so), loaded for it.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "main/flags.h"
#include "server/ipc.h"

namespace {

constexpr const char* kModuleName = "orvane-program.so";

// Next to this executable in the build tree, else in lib/orvane/ of the installation.
std::filesystem::path modulePath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kModuleName;
    const std::filesystem::path beside = self.parent_path() / kModuleName;
    if (std::filesystem::exists(beside, ec)) return beside;
    return (self.parent_path() / ORVANE_PROGRAM_MODULE_FROM_BIN / kModuleName).lexically_normal();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = orvane::main::ParseFlags(args, argc > 0 ? argv[0] : "orvane");
    // The version and the bindings go before a control command, as the program has them.
    if (parsed.flags && !parsed.flags->Version && parsed.flags->PrintBindings.empty() && !parsed.flags->IPC.empty()) {
        const std::string path = orvane::server::IPCSocketPath();
        if (auto sent = orvane::server::SendIPC(path, parsed.flags->IPC); !sent) {
            std::fprintf(stderr, "Orvane IPC unavailable (%s): %s\n", path.c_str(), sent.error().message.c_str());
            return 1;
        }
        return 0;
    }
    const std::string module = modulePath().string();
    // Never closed: the program runs inside it until the process ends.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "Orvane: cannot load the program (%s): %s\n", module.c_str(), dlerror());
        return 1;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "orvane_program_main"));
    if (entry == nullptr) {
        std::fprintf(stderr, "Orvane: no program in %s\n", module.c_str());
        return 1;
    }
    return entry(argc, argv);
}
