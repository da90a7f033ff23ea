// A clipboard manager for the desktop tests, as desktops run one: it owns the
// CLIPBOARD_MANAGER selection, and when a program about to quit asks it to save
// the clipboard (SAVE_TARGETS) it copies every target of the clipboard's owner,
// takes the clipboard over and serves those targets from then on. It speaks the
// target application's protocol: {"ready":true} once it owns CLIPBOARD_MANAGER,
// then {"cmd":"saved"} answers {"saved":{target: hex data, ...}}, and
// {"cmd":"copy"} fetches the clipboard's text at once, as managers that keep a
// history do with every new clipboard, and answers {"text": hex data or null}.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hex.h"

namespace {

using nlohmann::json;
using orvane::platform::desktop::testing::Hex;

struct Saved {
    Atom type = None;
    std::string data;
};

struct Manager {
    Display* dpy = nullptr;
    Window window = None;
    Atom clipboard = None, manager = None, saveTargets = None, targets = None, multiple = None, timestamp = None,
         incr = None, utf8 = None, targetsProperty = None, dataProperty = None, copyProperty = None;
    std::map<Atom, Saved> saved;
    // The save in progress: who asked, and the targets still to copy.
    XSelectionRequestEvent asker{};
    bool saving = false;
    std::deque<Atom> toCopy;
    std::map<Atom, Saved> copying;
    bool fetching = false;  // a copy command waits for the clipboard's text
};

Manager m;

std::string name(Atom atom) {
    char* text = XGetAtomName(m.dpy, atom);
    std::string out = text ? text : "";
    if (text) XFree(text);
    return out;
}

void notify(const XSelectionRequestEvent& request, Atom property) {
    XEvent event{};
    event.xselection.type = SelectionNotify;
    event.xselection.requestor = request.requestor;
    event.xselection.selection = request.selection;
    event.xselection.target = request.target;
    event.xselection.property = property;
    event.xselection.time = request.time;
    XSendEvent(m.dpy, request.requestor, False, NoEventMask, &event);
    XFlush(m.dpy);
}

void copyNext() {
    if (!m.toCopy.empty()) {
        XConvertSelection(m.dpy, m.clipboard, m.toCopy.front(), m.dataProperty, m.window, CurrentTime);
        XFlush(m.dpy);
        return;
    }
    // Everything copied: the clipboard is ours, and the program may go.
    m.saved = std::move(m.copying);
    m.copying.clear();
    XSetSelectionOwner(m.dpy, m.clipboard, m.window, CurrentTime);
    notify(m.asker, m.asker.property);
    m.saving = false;
}

void onRequest(const XSelectionRequestEvent& request) {
    if (request.selection == m.manager) {
        if (request.target != m.saveTargets || m.saving) {
            notify(request, None);
            return;
        }
        m.asker = request;
        m.saving = true;
        XConvertSelection(m.dpy, m.clipboard, m.targets, m.targetsProperty, m.window, CurrentTime);
        XFlush(m.dpy);
        return;
    }
    if (request.selection != m.clipboard) {
        notify(request, None);
        return;
    }
    const Atom property = request.property == None ? request.target : request.property;
    if (request.target == m.targets) {
        std::vector<Atom> list{m.targets};
        for (const auto& [target, data] : m.saved) list.push_back(target);
        XChangeProperty(m.dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    } else if (auto it = m.saved.find(request.target); it != m.saved.end()) {
        XChangeProperty(m.dpy, request.requestor, property, it->second.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->second.data.data()),
                        static_cast<int>(it->second.data.size()));
    } else {
        notify(request, None);
        return;
    }
    notify(request, property);
}

// The whole property, deleted once read.
bool readProperty(Atom property, Atom& type, int& format, std::string& data) {
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(m.dpy, m.window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after,
                           &bytes) != Success)
        return false;
    const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    data.assign(reinterpret_cast<const char*>(bytes), count * unit);
    if (bytes) XFree(bytes);
    return true;
}

void onNotify(const XSelectionEvent& event) {
    if (m.fetching && event.target == m.utf8 && (event.property == m.copyProperty || event.property == None)) {
        Atom type = None;
        int format = 0;
        std::string data;
        json answer{{"text", nullptr}};
        if (event.property != None && readProperty(event.property, type, format, data)) answer["text"] = Hex(data);
        m.fetching = false;
        std::cout << answer.dump() << std::endl;
        return;
    }
    if (!m.saving) return;
    Atom type = None;
    int format = 0;
    std::string data;
    const bool read = event.property != None && readProperty(event.property, type, format, data);
    if (event.target == m.targets) {
        if (read && type == XA_ATOM) {
            const auto* atoms = reinterpret_cast<const long*>(data.data());
            for (size_t i = 0; i < data.size() / sizeof(long); ++i) {
                const Atom atom = static_cast<Atom>(atoms[i]);
                if (atom != m.targets && atom != m.multiple && atom != m.timestamp && atom != m.saveTargets)
                    m.toCopy.push_back(atom);
            }
        }
        copyNext();
        return;
    }
    // Large data in increments is not needed by the tests.
    if (read && type != m.incr && format == 8) m.copying[event.target] = {type, data};
    if (!m.toCopy.empty()) m.toCopy.pop_front();
    copyNext();
}

void onCommand(const std::string& line) {
    const json command = json::parse(line, nullptr, false);
    if (command.is_discarded()) return;
    if (command.value("cmd", "") == "copy") {
        m.fetching = true;
        XConvertSelection(m.dpy, m.clipboard, m.utf8, m.copyProperty, m.window, CurrentTime);
        XFlush(m.dpy);
    } else if (command.value("cmd", "") == "saved") {
        json saved = json::object();
        for (const auto& [target, data] : m.saved) saved[name(target)] = Hex(data.data);
        std::cout << json{{"saved", saved}}.dump() << std::endl;
    } else {
        std::cout << json{{"error", "unknown command"}}.dump() << std::endl;
    }
}

}  // namespace

int main() {
    m.dpy = XOpenDisplay(nullptr);
    if (m.dpy == nullptr) return 1;
    m.window = XCreateSimpleWindow(m.dpy, DefaultRootWindow(m.dpy), 0, 0, 1, 1, 0, 0, 0);
    m.clipboard = XInternAtom(m.dpy, "CLIPBOARD", False);
    m.manager = XInternAtom(m.dpy, "CLIPBOARD_MANAGER", False);
    m.saveTargets = XInternAtom(m.dpy, "SAVE_TARGETS", False);
    m.targets = XInternAtom(m.dpy, "TARGETS", False);
    m.multiple = XInternAtom(m.dpy, "MULTIPLE", False);
    m.timestamp = XInternAtom(m.dpy, "TIMESTAMP", False);
    m.incr = XInternAtom(m.dpy, "INCR", False);
    m.utf8 = XInternAtom(m.dpy, "UTF8_STRING", False);
    m.copyProperty = XInternAtom(m.dpy, "ORVANE_MANAGER_COPY", False);
    m.targetsProperty = XInternAtom(m.dpy, "ORVANE_MANAGER_TARGETS", False);
    m.dataProperty = XInternAtom(m.dpy, "ORVANE_MANAGER_DATA", False);
    XSetSelectionOwner(m.dpy, m.manager, m.window, CurrentTime);
    if (XGetSelectionOwner(m.dpy, m.manager) != m.window) return 1;
    std::cout << json{{"ready", true}}.dump() << std::endl;

    std::string input;
    for (;;) {
        while (XPending(m.dpy) > 0) {
            XEvent event;
            XNextEvent(m.dpy, &event);
            if (event.type == SelectionRequest) onRequest(event.xselectionrequest);
            if (event.type == SelectionNotify) onNotify(event.xselection);
        }
        pollfd fds[2] = {{ConnectionNumber(m.dpy), POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) break;
        if (fds[1].revents != 0) {
            char chunk[4096];
            const ssize_t n = read(0, chunk, sizeof(chunk));
            if (n <= 0) break;  // the test is done with us
            input.append(chunk, static_cast<size_t>(n));
            size_t newline;
            while ((newline = input.find('\n')) != std::string::npos) {
                onCommand(input.substr(0, newline));
                input.erase(0, newline + 1);
            }
        }
    }
    XCloseDisplay(m.dpy);
    return 0;
}
