// The program under test as a child process: started with chosen arguments and
// environment, its standard output and error collected as they come, signalled and
// awaited like any process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::program::testing {

// Variables to set (a value) or remove (nullopt) on top of this process's environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// How a process ended: its exit status, or the signal that ended it.
struct Exit {
    int status = -1;
    int signal = 0;
};

class Process {
public:
    // Starts the program at path with the arguments after its name. With handOff the
    // program gets a pipe as descriptor 3, named by ORVANE_UI_URL_FD, on which a
    // windowed run hands over its dashboard URL (WaitForHandOffLine).
    Process(const std::string& path, const std::vector<std::string>& args, const EnvChanges& env, bool handOff = false);
    // Kills the process if it still runs.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }

    // The first line of standard output (or error) that starts with prefix, without
    // its newline; nullopt when none came within the timeout or the stream ended.
    std::optional<std::string> WaitForLine(const std::string& prefix, std::chrono::nanoseconds timeout);
    std::optional<std::string> WaitForErrorLine(const std::string& prefix, std::chrono::nanoseconds timeout);
    std::optional<std::string> WaitForHandOffLine(const std::string& prefix, std::chrono::nanoseconds timeout);

    void Signal(int signal);
    // Waits for the process to end; nullopt on timeout (the process then still runs).
    std::optional<Exit> Wait(std::chrono::nanoseconds timeout);

    // Waits until the process has closed both output streams; false on timeout.
    bool WaitOutputClosed(std::chrono::nanoseconds timeout);

    // Everything written so far.
    std::string Stdout();
    std::string Stderr();

private:
    struct Stream {
        int fd = -1;
        std::string text;
        bool closed = false;
        std::jthread reader;
    };
    void read(Stream& stream);
    std::optional<std::string> waitForLine(Stream& stream, const std::string& prefix, std::chrono::nanoseconds timeout);

    pid_t pid_ = -1;
    std::optional<Exit> exit_;
    std::mutex mu_;
    std::condition_variable changed_;
    Stream out_;
    Stream err_;
    Stream handOff_;
};

// Runs the program to its end (killing it after the timeout) and returns how it
// ended with its output.
struct RunResult {
    Exit exit;
    std::string out;
    std::string err;
};
RunResult Run(const std::string& path, const std::vector<std::string>& args, const EnvChanges& env,
              std::chrono::nanoseconds timeout);

}  // namespace orvane::program::testing
