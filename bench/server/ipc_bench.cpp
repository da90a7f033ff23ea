// How long a compositor binding's "orvane --ipc ..." takes: starts the real program
// headless in a private data folder, then runs the program's control command against
// it many times and prints the 50th and 95th percentile of the time from the start of
// the process to its exit, and the same for the socket round alone (SendIPC in this
// process), which tells the process's own start-up apart. "cancel" leaves an idle trigger as it is, so every call
// does the whole round (connect, peer check, write) without starting a recording.
// ORVANE_BENCH_CALLS sets the number of calls (default 300).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "headless_program.h"
#include "server/ipc.h"

namespace {

extern "C" char** environ;

// One run of the program to its exit, without the helper's output pipes and polling:
// what a compositor's exec costs, and nothing more.
bool runOnce(const std::string& command) {
    std::vector<char*> argv = {const_cast<char*>(ORVANE_PROGRAM), const_cast<char*>("--ipc"),
                               const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, ORVANE_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

}  // namespace

int main() {
    const char* callsEnv = std::getenv("ORVANE_BENCH_CALLS");
    const int calls = callsEnv && std::atoi(callsEnv) > 0 ? std::atoi(callsEnv) : 300;

    orvane::bench::HeadlessProgram program("ipc_bench");
    if (!program.URL()) return 1;
    for (const auto& [name, value] : program.Env()) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    const std::string socket = orvane::server::IPCSocketPath();
    std::vector<double> process;
    std::vector<double> round;
    int status = 0;
    for (int i = 0; i < calls && status == 0; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!runOnce("cancel")) {
            std::fprintf(stderr, "ipc_bench: call %d failed\n", i);
            status = 1;
        }
        process.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        start = std::chrono::steady_clock::now();
        if (auto sent = orvane::server::SendIPC(socket, "cancel"); !sent) {
            std::fprintf(stderr, "ipc_bench: send %d failed: %s\n", i, sent.error().message.c_str());
            status = 1;
        }
        round.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (status == 0) {
        std::printf("control command \"cancel\" against the running program, %d calls each\n", calls);
        std::printf("orvane --ipc cancel (process start to exit)  p50 %7.3f ms   p95 %7.3f ms\n",
                    percentile(process, 0.50), percentile(process, 0.95));
        std::printf("the socket round alone (SendIPC)            p50 %7.3f ms   p95 %7.3f ms\n",
                    percentile(round, 0.50), percentile(round, 0.95));
    }
    if (!program.Stop()) status = 1;
    return status;
}
