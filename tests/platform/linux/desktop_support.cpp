#include "platform/linux/desktop_support.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane::platform::desktop::testing {

bool Eventually(const std::function<bool()>& check, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TargetApp::TargetApp(const std::string& path, const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (spawned != 0) {
        pid_ = -1;
        return;
    }
    reader_ = std::jthread([this] { read(); });
    auto line = nextLine(kStartWait);
    ready_ = line && Json::parse(*line, nullptr, false).value("ready", false);
}

TargetApp::~TargetApp() {
    if (in_ >= 0) close(in_);  // the target ends at the end of its input
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
}

void TargetApp::read() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(out_, chunk, sizeof(chunk));
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            // Reported changes come whenever they happen; answers come in turn.
            Json change = Json::parse(line, nullptr, false);
            std::lock_guard lock(mu_);
            if (change.is_object() && change.contains("changed")) {
                changes_.push_back(std::move(change));
            } else {
                lines_.push_back(std::move(line));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
}

std::optional<std::string> TargetApp::nextLine(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || closed_; }) || lines_.empty()) {
        return std::nullopt;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

Json TargetApp::Send(const Json& command) {
    const std::string line = command.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    auto answer = nextLine(kWait);
    if (!answer) return nullptr;
    return Json::parse(*answer, nullptr, false);
}

bool TargetApp::Focus(const std::string& widget) {
    return Send({{"cmd", "focus"}, {"widget", widget}}).value("ok", false);
}

void TargetApp::Set(const std::string& widget, const std::string& text, int caret, int selectionEnd) {
    Send({{"cmd", "set"}, {"widget", widget}, {"text", text}, {"caret", caret}, {"selection_end", selectionEnd}});
}

std::string TargetApp::Text(const std::string& widget) {
    return Send({{"cmd", "get"}, {"widget", widget}}).value("text", "");
}

bool TargetApp::WaitForText(const std::string& widget, const std::string& text) {
    return Eventually([&] { return Text(widget) == text; });
}

bool TargetApp::Own(const std::string& text, const std::string& png) {
    return Send({{"cmd", "own"}, {"text", text}, {"png", Hex(png)}}).value("ok", false);
}

Finger::Finger() : display_(OpenDisplay()) {}

unsigned Finger::Keycode(unsigned long keysym) {
    return XKeysymToKeycode(display_.get(), keysym);
}

void Finger::Press(unsigned long keysym) {
    XTestFakeKeyEvent(display_.get(), Keycode(keysym), True, CurrentTime);
    XSync(display_.get(), False);
}

void Finger::Release(unsigned long keysym) {
    XTestFakeKeyEvent(display_.get(), Keycode(keysym), False, CurrentTime);
    XSync(display_.get(), False);
}

void Finger::Tap(unsigned long keysym) {
    Press(keysym);
    Release(keysym);
}

void Finger::Click(unsigned button) {
    XTestFakeButtonEvent(display_.get(), button, True, CurrentTime);
    XTestFakeButtonEvent(display_.get(), button, False, CurrentTime);
    XSync(display_.get(), False);
}

bool TargetApp::Watch(const std::string& widget) {
    return Send({{"cmd", "watch"}, {"widget", widget}}).value("ok", false);
}

std::optional<int64_t> TargetApp::WaitForChange(const std::string& widget,
                                                const std::function<bool(const std::string&)>& done,
                                                std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<int64_t> at;
    changed_.wait_for(lock, timeout, [&] {
        while (!changes_.empty()) {
            const Json change = std::move(changes_.front());
            changes_.pop_front();
            if (change.value("changed", "") == widget && done(change.value("text", ""))) {
                at = change.value("at_us", int64_t{0});
                return true;
            }
        }
        return closed_;
    });
    return at;
}

void TargetApp::ForgetChanges() {
    std::lock_guard lock(mu_);
    changes_.clear();
}

bool Finger::IsDown(unsigned long keysym) {
    char keys[32] = {};
    XQueryKeymap(display_.get(), keys);
    const unsigned keycode = Keycode(keysym);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

bool Finger::CapsLocked() {
    XkbStateRec state{};
    XkbGetState(display_.get(), XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
}

int Finger::EmptyKeycodes() {
    XkbDescPtr desc = XkbGetMap(display_.get(), XkbKeySymsMask, XkbUseCoreKbd);
    if (desc == nullptr) return -1;
    int empty = 0;
    for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) empty += XkbKeyNumSyms(desc, kc) == 0;
    XkbFreeKeyboard(desc, 0, True);
    return empty;
}

}  // namespace orvane::platform::desktop::testing
