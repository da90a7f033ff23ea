// The main of the tests of the whole program on the real desktops: the programs of a
// desktop's session run as the desktops' user, whose session bus and portals serve no
// other. Started as root, the tests lend that user the test command's sound server (on
// loopback, for as long as they run) and the real model, and then become that user for
// good.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/pulse_helpers.h"
#include "program/loopback_sound.h"
#include "support/spoken.h"
#include "support/temp_dir.h"

namespace {

// The real model where the desktops' user can read it: the test command keeps it in
// root's cache. A link where the file may be read by all and the file system allows
// one, else a copy, in a folder that user owns (and removes at the end).
bool lendModel(const orvane::testing::TempDir& folder, uid_t uid) {
    const auto model = orvane::testing::RealWhisperModel();
    if (!model) return true;
    const auto lent = folder.path() / model->filename();
    std::error_code ec;
    const auto perms = std::filesystem::status(*model, ec).permissions();
    if (ec) return false;
    bool linked = false;
    if ((perms & std::filesystem::perms::others_read) != std::filesystem::perms::none) {
        std::filesystem::create_hard_link(*model, lent, ec);
        linked = !ec;
    }
    if (!linked) {
        if (!std::filesystem::copy_file(*model, lent, ec)) return false;
        std::filesystem::permissions(lent, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    }
    if (::chown(folder.path().c_str(), uid, uid) != 0) return false;
    ::setenv("ORVANE_TEST_WHISPER_MODEL", lent.c_str(), 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::optional<orvane::program::testing::LoopbackSound> sound;
    std::optional<orvane::testing::TempDir> model;
    const char* desktopUser = std::getenv("ORVANE_DESKTOP_UID");
    if (::geteuid() == 0 && desktopUser != nullptr && *desktopUser != '\0') {
        const auto uid = static_cast<uid_t>(std::stoul(desktopUser));
        if (orvane::audio::testing::pulseServer() != nullptr) {
            sound.emplace();
            if (!sound->Ok()) {
                std::fprintf(stderr, "%s\n", sound->Error().c_str());
                return 1;
            }
        }
        model.emplace();
        if (!lendModel(*model, uid)) {
            std::fprintf(stderr, "cannot lend the model to the desktops' user\n");
            return 1;
        }
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            std::perror("cannot become the desktops' user");
            return 1;
        }
        // A change of user makes the process one that nobody may trace, the leak
        // checker's own look at its threads at exit included.
        ::prctl(PR_SET_DUMPABLE, 1);
        ::setenv("HOME", "/nonexistent", 1);
    }
    return RUN_ALL_TESTS();
}
