#include "transcribe/recognition_tuning.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace orvane::transcribe {

int EncoderWindow(size_t samples) {
    const size_t positions = (samples + kEncoderPositionSamples - 1) / kEncoderPositionSamples;
    const size_t least = std::max(positions + kEncoderWindowMargin, static_cast<size_t>(kEncoderWindowMinimum));
    const size_t window = (least + kEncoderWindowStep - 1) / kEncoderWindowStep * kEncoderWindowStep;
    if (window >= static_cast<size_t>(kEncoderFullWindowFrom)) return 0;
    return static_cast<int>(window);
}

int RecognitionThreads(int logicalCPUs, double loadAverage) {
    const int most = std::clamp(logicalCPUs, 1, 8);
    if (!std::isfinite(loadAverage) || loadAverage < 0) return most;
    const double idle = static_cast<double>(logicalCPUs) - loadAverage;
    return std::clamp(static_cast<int>(std::lround(idle)), 1, most);
}

int RecognitionThreads() {
    double load[1] = {0};
    // Without a load average (it is unavailable in some sandboxes) the CPUs count as idle.
    const double loadAverage = ::getloadavg(load, 1) == 1 ? load[0] : 0.0;
    return RecognitionThreads(static_cast<int>(std::thread::hardware_concurrency()), loadAverage);
}

}  // namespace orvane::transcribe
