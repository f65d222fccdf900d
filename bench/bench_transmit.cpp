// Timing of a transmission over a pseudo-terminal: how close one send
// comes to its ideal duration of 12 x delay, and how evenly the frames
// arrive. Prints figures; asserts nothing.
//   bench_transmit [REPEATS]

#include "ir/frames.h"
#include "ir/transmitter.h"

#include "virtual_serial.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

struct Figures {
    double ratio;       // median wall time / (12 x delay)
    double jitterMs;    // median |interval - delay|
    double worstMs;     // largest |interval - delay|
    int frameIntervals; // intervals measured
};

Figures measure(int delayMs, int repeats)
{
    std::vector<double> ratios;
    std::vector<double> deviations;
    for (int r = 0; r < repeats; ++r) {
        VirtualSerial target;
        if (!target.isOpen()) {
            std::fprintf(stderr, "bench_transmit: no pseudo-terminal\n");
            std::exit(1);
        }
        setIrDevice(target.path().c_str());
        setIrDelay(delayMs);
        const auto start = steady_clock::now();
        if (!sendIrCommand(9)) {
            std::fprintf(stderr, "bench_transmit: send failed\n");
            std::exit(1);
        }
        const auto took = steady_clock::now() - start;
        target.waitForBytes(kIrFrameSize * kIrFramesPerSend, 2s);
        ratios.push_back(duration<double, std::milli>(took).count() / (12.0 * delayMs));

        // Frames arrive one write each; time them by where each begins.
        std::vector<VirtualSerial::Clock::time_point> arrivals;
        std::size_t offset = 0;
        for (const VirtualSerial::Chunk& chunk : target.chunks()) {
            for (std::size_t i = 0; i < chunk.bytes.size(); ++i, ++offset) {
                if (offset % kIrFrameSize == 0)
                    arrivals.push_back(chunk.at);
            }
        }
        for (std::size_t i = 1; i < arrivals.size(); ++i) {
            const double interval = duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count();
            deviations.push_back(std::fabs(interval - delayMs));
        }
    }
    return Figures{median(ratios), median(deviations),
                   deviations.empty() ? 0.0 : *std::max_element(deviations.begin(), deviations.end()),
                   static_cast<int>(deviations.size())};
}

} // namespace

int main(int argc, char** argv)
{
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("one transmission of 12 frames over a pseudo-terminal, %d repeats per delay\n", repeats);
    std::printf("%8s  %12s  %16s  %14s  %9s\n", "delay", "time/ideal", "median jitter", "worst jitter", "intervals");
    for (const int delay : {40, 70, 150, 300}) {
        const Figures f = measure(delay, repeats);
        std::printf("%5d ms  %12.4f  %13.3f ms  %11.3f ms  %9d\n", delay, f.ratio, f.jitterMs, f.worstMs,
                    f.frameIntervals);
    }
    std::printf("target at 40 ms: time/ideal <= 1.01, median jitter < 0.5 ms\n");
    return 0;
}
