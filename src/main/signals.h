// Waiting for the signals that ask the program to end (SIGINT, SIGTERM). The
// handlers only write to a pipe, which is all a signal handler may safely do; the
// waiting happens on an ordinary thread.
#pragma once

#include <memory>

#include "base/error.h"

namespace orvane::main {

// One per process. Wait may be called from one thread while Cancel is called from
// another.
class TerminationSignals {
public:
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Blocks until SIGINT or SIGTERM arrives (true) or Cancel is called (false).
    bool Wait();
    // Makes a Wait in progress, and every later one, return false.
    void Cancel();

private:
    TerminationSignals(int readFd, int writeFd);
    friend base::Expected<std::unique_ptr<TerminationSignals>> InstallTerminationSignals();

    const int readFd_;
    const int writeFd_;
};

// Installs the handlers; from now on the two signals no longer end the process by
// themselves. Fails with the system's error when the pipe cannot be made.
base::Expected<std::unique_ptr<TerminationSignals>> InstallTerminationSignals();

}  // namespace orvane::main
