// Timing of a transmission over a pseudo-terminal: how close one send
// comes to its ideal duration of 12 x delay, and how evenly the frames
// arrive. The transmitter's pacing on absolute deadlines is measured side
// by side with a loop of relative sleeps (the pacing it replaced), over the
// same kind of target in the same run. Prints figures; asserts nothing.
//   bench_transmit [REPEATS]

#include "ir/frames.h"
#include "ir/transmitter.h"

#include "virtual_serial.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

// The pacing before absolute deadlines: sleep the delay, write, repeat.
// Each wake-up's lateness adds to the next frame's time.
bool sendRelative(const std::string& path, int code, int delayMs)
{
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    for (int i = 0; i < kIrFramesPerSend && ok; ++i) {
        timespec pause{delayMs / 1000, static_cast<long>(delayMs % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0) {
        }
        ok = write(fd, irFrame(code).data(), kIrFrameSize) == static_cast<ssize_t>(kIrFrameSize);
    }
    close(fd);
    return ok;
}

enum class Pacing { Absolute, Relative };

Figures measure(Pacing pacing, int delayMs, int repeats)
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
        const bool sent = pacing == Pacing::Absolute ? sendIrCommand(9) : sendRelative(target.path(), 9, delayMs);
        if (!sent) {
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
    std::printf("jitter: |frame interval - delay|; the relative columns are a loop of relative sleeps\n");
    std::printf("%8s  %10s  %10s  %10s  %10s  %10s  %10s\n", "", "absolute", "", "", "relative", "", "");
    std::printf("%8s  %10s  %10s  %10s  %10s  %10s  %10s\n", "delay", "time/ideal", "median ms", "worst ms",
                "time/ideal", "median ms", "worst ms");
    for (const int delay : {40, 70, 150, 300}) {
        const Figures a = measure(Pacing::Absolute, delay, repeats);
        const Figures r = measure(Pacing::Relative, delay, repeats);
        std::printf("%5d ms  %10.4f  %10.3f  %10.3f  %10.4f  %10.3f  %10.3f\n", delay, a.ratio, a.jitterMs, a.worstMs,
                    r.ratio, r.jitterMs, r.worstMs);
    }
    std::printf("target at 40 ms (absolute): time/ideal <= 1.001, median jitter < 0.1 ms\n");
    return 0;
}
