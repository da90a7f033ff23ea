#include "transcribe/recognition_tuning.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sched.h>

namespace orvane::transcribe {

int EncoderWindow(size_t samples, bool primed) {
    const size_t positions = (samples + kEncoderPositionSamples - 1) / kEncoderPositionSamples;
    const size_t least = std::max(positions + kEncoderWindowMargin,
                                  static_cast<size_t>(primed ? kEncoderWindowPrimedMinimum : kEncoderWindowMinimum));
    const size_t window = (least + kEncoderWindowStep - 1) / kEncoderWindowStep * kEncoderWindowStep;
    if (window >= static_cast<size_t>(kEncoderFullWindowFrom)) return 0;
    return static_cast<int>(window);
}

int RecognitionThreads(int cpus, double loadAverage, int runnableNow) {
    const int most = std::clamp(cpus, 1, kRecognitionThreadsMost);
    const bool averageKnown = std::isfinite(loadAverage) && loadAverage >= 0;
    if (!averageKnown && runnableNow < 1) return most;
    // The caller is one of the runnable threads, and it becomes a recognition thread.
    const double busyNow = runnableNow >= 1 ? static_cast<double>(runnableNow - 1) : 0.0;
    const double busy = std::max(averageKnown ? loadAverage : 0.0, busyNow);
    const double idle = static_cast<double>(cpus) - busy;
    return std::clamp(static_cast<int>(std::lround(idle)), 1, most);
}

namespace {

// The machine's threads runnable now (the kernel's count in /proc/loadavg, the
// caller included); -1 when it cannot be read.
int runnableThreads() {
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (file == nullptr) return -1;
    int running = -1;
    int total = 0;
    if (std::fscanf(file, "%*s %*s %*s %d/%d", &running, &total) != 2) running = -1;
    std::fclose(file);
    return running;
}

}  // namespace

int RecognitionThreads() {
    double load[1] = {0};
    // Without a load average (it is unavailable in some sandboxes) the runnable count decides alone.
    const double loadAverage = ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
    // The CPUs this process may run on: a container or taskset can allow fewer than
    // the machine has, and threads beyond them only share CPUs.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cpus = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                         ? CPU_COUNT(&allowed)
                         : static_cast<int>(std::thread::hardware_concurrency());
    return RecognitionThreads(cpus, loadAverage, runnableThreads());
}

std::string CarriedPrompt(const std::string& prompt, const std::string& text) {
    std::string carried = text;
    if (carried.size() > kCarriedTextMost) {
        const auto space = carried.find(' ', carried.size() - kCarriedTextMost);
        carried = space == std::string::npos ? std::string() : carried.substr(space + 1);
    }
    if (prompt.empty() || carried.empty()) return prompt.empty() ? carried : prompt;
    return prompt + " " + carried;
}

bool UsesTimestamps(int window) {
    return window == 0;
}

bool KeepsStateAfter(int window) {
    return window > 0 && window <= kKeptStateWindowMost;
}

WeightFormat EngineWeights(std::span<const std::string> cpuFeatures) {
    const auto has = [&](std::string_view feature) {
        return std::ranges::find(cpuFeatures, feature) != cpuFeatures.end();
    };
    const bool wideWithoutByteDots = has("AVX512") && !has("AVX512_VNNI") && !has("AVX_VNNI");
    return wideWithoutByteDots ? WeightFormat::AsStored : WeightFormat::EightBit;
}

}  // namespace orvane::transcribe
