#include "platform/dispatcher.h"

#include <mutex>
#include <utility>

namespace orvane::platform {

Dispatcher::~Dispatcher() {
    Stop();
}

void Dispatcher::SetCallbacks(Callbacks callbacks) {
    Callbacks old;
    {
        std::unique_lock lock(mu_);
        old = std::exchange(callbacks_, std::move(callbacks));
    }
    // The old set is released outside the lock: its captures may do anything on destruction.
}

template <class Fn>
Fn Dispatcher::callback(Fn Callbacks::*field) const {
    std::shared_lock lock(mu_);
    return callbacks_.*field;
}

// Arguments are taken by value so that the delivery owns its copies.
template <class Fn, class... Args>
void Dispatcher::queue(Fn Callbacks::*field, Args... args) {
    Fn fn = callback(field);
    if (!fn) return;
    actions_.Enqueue([fn = std::move(fn), ... args = std::move(args)] { fn(args...); });
}

template <class Fn, class... Args>
void Dispatcher::spawn(Fn Callbacks::*field, Args... args) {
    Fn fn = callback(field);
    if (!fn) return;
    menuWorkers_.Spawn([fn = std::move(fn), ... args = std::move(args)] { fn(args...); });
}

void Dispatcher::RaiseTriggerDown() {
    queue(&Callbacks::OnTriggerDown);
}

void Dispatcher::RaiseTriggerUp() {
    queue(&Callbacks::OnTriggerUp);
}

bool Dispatcher::RaiseOtherKeyDown(bool isEscape) {
    auto fn = callback(&Callbacks::OnOtherKeyDown);
    return fn ? fn(isEscape) : false;
}

void Dispatcher::RaiseMouseDown() {
    queue(&Callbacks::OnMouseDown);
}

void Dispatcher::RaiseForceCancel(const std::string& reason) {
    queue(&Callbacks::OnForceCancel, reason);
}

void Dispatcher::RaiseHudCancelClick() {
    queue(&Callbacks::OnHudCancelClick);
}

void Dispatcher::RaiseHudStopClick() {
    queue(&Callbacks::OnHudStopClick);
}

void Dispatcher::RaiseOpenDashboard() {
    spawn(&Callbacks::OnOpenDashboard);
}

void Dispatcher::RaiseCopyLast() {
    spawn(&Callbacks::OnCopyLast);
}

void Dispatcher::RaiseSelectTrigger(const std::string& value) {
    spawn(&Callbacks::OnSelectTrigger, value);
}

void Dispatcher::RaiseSelectCleanup(const std::string& value) {
    spawn(&Callbacks::OnSelectCleanup, value);
}

void Dispatcher::RaiseSelectLanguage(const std::string& value) {
    spawn(&Callbacks::OnSelectLanguage, value);
}

void Dispatcher::RaiseToggleAutostart(bool enabled) {
    spawn(&Callbacks::OnToggleAutostart, enabled);
}

void Dispatcher::RaiseRequestQuit() {
    spawn(&Callbacks::OnRequestQuit);
}

void Dispatcher::Enqueue(std::function<void()> action) {
    actions_.Enqueue(std::move(action));
}

bool Dispatcher::WaitIdle(std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A queued action may start a menu worker and the other way round, so wait
    // until both are idle at the same look.
    for (;;) {
        auto left = [&] { return deadline - std::chrono::steady_clock::now(); };
        if (!actions_.WaitIdle(left())) return false;
        if (!menuWorkers_.WaitIdle(left())) return false;
        if (actions_.WaitIdle(std::chrono::nanoseconds(0)) && menuWorkers_.WaitIdle(std::chrono::nanoseconds(0)))
            return true;
    }
}

void Dispatcher::Stop() {
    actions_.Stop();
    menuWorkers_.Stop();
}

}  // namespace orvane::platform
