#include "program/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orvane::program::testing {

namespace {

std::vector<std::string> mergedEnvironment(const EnvChanges& changes) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t eq = text.find('=');
        if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args, const EnvChanges& env, bool handOff) {
    int outPipe[2], errPipe[2], handOffPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
        (handOff && ::pipe2(handOffPipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    EnvChanges changes = env;
    if (handOff) {
        posix_spawn_file_actions_adddup2(&actions, handOffPipe[1], 3);
        changes.insert_or_assign("ORVANE_UI_URL_FD", std::to_string(3));
    }

    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvp;
    for (auto& arg : argv) argvp.push_back(arg.data());
    argvp.push_back(nullptr);
    std::vector<std::string> envs = mergedEnvironment(changes);
    std::vector<char*> envp;
    for (auto& entry : envs) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (handOff) ::close(handOffPipe[1]);
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
    handOff_.fd = handOffPipe[0];
    handOff_.closed = !handOff;
    if (spawned != 0) {
        ::close(out_.fd);
        ::close(err_.fd);
        if (handOff) ::close(handOff_.fd);
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
    }
    out_.reader = std::jthread([this] { read(out_); });
    err_.reader = std::jthread([this] { read(err_); });
    if (handOff) handOff_.reader = std::jthread([this] { read(handOff_); });
}

Process::~Process() {
    if (!Wait(std::chrono::nanoseconds(0))) {
        Signal(SIGKILL);
        Wait(std::chrono::seconds(30));
    }
    if (out_.reader.joinable()) out_.reader.join();
    if (err_.reader.joinable()) err_.reader.join();
    if (handOff_.reader.joinable()) handOff_.reader.join();
    ::close(out_.fd);
    ::close(err_.fd);
    if (handOff_.fd >= 0) ::close(handOff_.fd);
}

void Process::read(Stream& stream) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(stream.fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) {
            stream.closed = true;
            changed_.notify_all();
            return;
        }
        stream.text.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
}

std::optional<std::string> Process::WaitForLine(const std::string& prefix, std::chrono::nanoseconds timeout) {
    return waitForLine(out_, prefix, timeout);
}

std::optional<std::string> Process::WaitForErrorLine(const std::string& prefix, std::chrono::nanoseconds timeout) {
    return waitForLine(err_, prefix, timeout);
}

std::optional<std::string> Process::WaitForHandOffLine(const std::string& prefix, std::chrono::nanoseconds timeout) {
    return waitForLine(handOff_, prefix, timeout);
}

std::optional<std::string> Process::waitForLine(Stream& stream, const std::string& prefix,
                                                std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::string> line;
    auto found = [&] {
        size_t start = 0;
        for (size_t end; (end = stream.text.find('\n', start)) != std::string::npos; start = end + 1) {
            if (stream.text.compare(start, prefix.size(), prefix) == 0) {
                line = stream.text.substr(start, end - start);
                return true;
            }
        }
        return stream.closed;
    };
    changed_.wait_for(lock, timeout, found);
    return line;
}

void Process::Signal(int signal) {
    if (!exit_) ::kill(pid_, signal);
}

std::optional<Exit> Process::Wait(std::chrono::nanoseconds timeout) {
    if (exit_) return exit_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            Exit exit;
            if (WIFEXITED(status)) exit.status = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
            exit_ = exit;
            return exit_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // waitpid cannot wait with a timeout; the pause is short against a process's end.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Process::WaitOutputClosed(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [this] { return out_.closed && err_.closed; });
}

std::string Process::Stdout() {
    std::lock_guard lock(mu_);
    return out_.text;
}

std::string Process::Stderr() {
    std::lock_guard lock(mu_);
    return err_.text;
}

RunResult Run(const std::string& path, const std::vector<std::string>& args, const EnvChanges& env,
              std::chrono::nanoseconds timeout) {
    RunResult result;
    {
        Process process(path, args, env);
        auto exit = process.Wait(timeout);
        if (!exit) {
            process.Signal(SIGKILL);
            exit = process.Wait(std::chrono::seconds(30));
        }
        result.exit = exit.value_or(Exit{});
        process.WaitOutputClosed(std::chrono::seconds(30));
        result.out = process.Stdout();
        result.err = process.Stderr();
    }
    return result;
}

}  // namespace orvane::program::testing
