// Throughput and tail latency of the dashboard API: starts the real program headless
// in a private data folder, then loads GET /api/settings and GET /api/bootstrap with
// wrk on loopback for a bounded time each and prints requests per second and the
// 99th percentile latency. ORVANE_BENCH_SECONDS sets the time per route (default 5).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "headless_program.h"

namespace {

// wrk's latency figures carry their unit: "us", "ms" or "s".
double milliseconds(double value, const std::string& unit) {
    if (unit == "us") return value / 1000.0;
    if (unit == "s") return value * 1000.0;
    return value;
}

struct Figures {
    double requestsPerSecond = 0;
    double p99Ms = 0;
    long non2xx = 0;
};

bool measure(const std::string& url, const std::string& token, int seconds, Figures& out, std::string& report) {
    const std::vector<std::string> args = {
        "-t2", "-c16", "-d" + std::to_string(seconds) + "s", "--latency", "-H", "Authorization: Bearer " + token, url};
    auto run = orvane::program::testing::Run("/usr/bin/wrk", args, {}, std::chrono::seconds(seconds + 60));
    report = run.out + run.err;
    if (run.exit.status != 0) return false;
    std::smatch match;
    if (!std::regex_search(run.out, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return false;
    out.requestsPerSecond = std::stod(match[1]);
    if (!std::regex_search(run.out, match, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)"))) return false;
    out.p99Ms = milliseconds(std::stod(match[1]), match[2]);
    if (std::regex_search(run.out, match, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) {
        out.non2xx = std::stol(match[1]);
    }
    return true;
}

}  // namespace

int main() {
    if (::access("/usr/bin/wrk", X_OK) != 0) {
        std::fprintf(stderr, "server_bench: wrk is not installed (Debian package wrk)\n");
        return 1;
    }
    const char* secondsEnv = std::getenv("ORVANE_BENCH_SECONDS");
    const int seconds = secondsEnv && std::atoi(secondsEnv) > 0 ? std::atoi(secondsEnv) : 5;

    orvane::bench::HeadlessProgram program("server_bench");
    if (!program.URL()) return 1;
    std::smatch match;
    if (!std::regex_match(*program.URL(), match, std::regex(R"((http://[0-9.:]+)/\?token=([0-9a-f]+))"))) {
        std::fprintf(stderr, "server_bench: the program gave no dashboard address: %s\n", program.URL()->c_str());
        return 1;
    }
    const std::string base = match[1];
    const std::string token = match[2];

    int status = 0;
    std::printf("dashboard API on loopback, wrk -t2 -c16, %d s per route\n", seconds);
    for (const char* route : {"/api/settings", "/api/bootstrap"}) {
        Figures figures;
        std::string report;
        if (!measure(base + route, token, seconds, figures, report)) {
            std::fprintf(stderr, "server_bench: wrk failed on %s:\n%s\n", route, report.c_str());
            status = 1;
            continue;
        }
        std::printf("GET %-16s %10.0f requests/s   p99 %8.3f ms", route, figures.requestsPerSecond, figures.p99Ms);
        if (figures.non2xx > 0) std::printf("   (%ld answers were not 2xx)", figures.non2xx);
        std::printf("\n");
    }
    if (!program.Stop()) status = 1;
    return status;
}
