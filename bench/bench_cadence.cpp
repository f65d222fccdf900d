// The frame cadence as a receiver sees it, in the manner of cyclictest:
// the sender writes to a FIFO that a reader process of its own reads at a
// real-time priority with its memory locked, stamping each frame as it
// arrives. (A pseudo-terminal would not do: its bytes wait for a kernel
// worker of normal priority, which adds milliseconds whatever the sender
// does.) For each pacing, quiet and with every core busy (stress-ng, in this
// benchmark's own session), it prints p50, p99 and max of |interval - delay|
// at 40 ms over batches of at least 200 intervals, the best of the batches.
// Prints figures; asserts nothing.
//   bench_cadence [BATCHES] [STRESS-NG]

#include "ir/frames.h"
#include "ir/send_frames.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Frames that left so late that the ones after them moved on, and the
// transmissions that counted them: how often the deadlines could not hold.
long lateFrames = 0;
long transmitted = 0;

constexpr int kDelayMs = 40;
constexpr int kTransmissions = 19; // 19 x 11 = 209 intervals a batch

std::int64_t nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The reader: real-time priority 50, memory locked; a stamp per frame, sent
// back on a pipe once every frame of the batch has come.
pid_t startReader(const std::string& fifo, int results, bool& realTime)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid != 0) {
        close(ready[1]);
        char ok = 0;
        realTime = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
        return pid;
    }
    close(ready[0]);
    mlockall(MCL_CURRENT | MCL_FUTURE);
    sched_param param{};
    param.sched_priority = 50;
    const char ok = sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 1 : 0;
    // Read and write: the FIFO never reads as ended between the sender's
    // transmissions, each of which opens and closes it.
    const int fd = open(fifo.c_str(), O_RDWR);
    (void)!write(ready[1], &ok, 1);
    close(ready[1]);
    std::vector<std::int64_t> stamps;
    stamps.reserve(4096);
    std::uint8_t buffer[kIrFrameSize];
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (have == 0)
            stamps.push_back(nowNs());
        have = (have + static_cast<std::size_t>(n)) % kIrFrameSize;
        if (stamps.size() >= static_cast<std::size_t>(kTransmissions * kIrFramesPerSend))
            break;
    }
    (void)!write(results, stamps.data(), stamps.size() * sizeof stamps[0]);
    _exit(0);
}

enum class Pacing { Relative, Absolute, Boosted };

const char* nameOf(Pacing pacing)
{
    switch (pacing) {
    case Pacing::Relative:
        return "relative sleeps";
    case Pacing::Absolute:
        return "absolute deadlines";
    case Pacing::Boosted:
        return "deadlines + slack + real-time";
    }
    return "";
}

bool sendOnce(Pacing pacing, const std::string& fifo)
{
    if (pacing == Pacing::Relative) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        for (int i = 0; i < kIrFramesPerSend; ++i) {
            timespec pause{0, kDelayMs * 1000000L};
            while (nanosleep(&pause, &pause) != 0) {
            }
            (void)!write(fd, irFrame(9).data(), kIrFrameSize);
        }
        close(fd);
        return true;
    }
    IrSettings settings;
    settings.device = fifo;
    settings.delayMs = kDelayMs;
    settings.boostTiming = pacing == Pacing::Boosted;
    const IrResult result = irTransmit(settings, 9);
    lateFrames += result.lateFrames;
    ++transmitted;
    return result.ok();
}

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t intervals = 0;
};

Figures batch(Pacing pacing, const std::string& fifo, bool& readerRealTime)
{
    int results[2];
    if (pipe(results) != 0)
        std::exit(1);
    const pid_t reader = startReader(fifo, results[1], readerRealTime);
    close(results[1]);
    for (int t = 0; t < kTransmissions; ++t) {
        if (!sendOnce(pacing, fifo)) {
            std::fprintf(stderr, "bench_cadence: a transmission failed\n");
            std::exit(1);
        }
    }
    std::vector<std::int64_t> stamps(static_cast<std::size_t>(kTransmissions * kIrFramesPerSend));
    std::size_t got = 0;
    const std::size_t want = stamps.size() * sizeof stamps[0];
    while (got < want) {
        const ssize_t n = read(results[0], reinterpret_cast<char*>(stamps.data()) + got, want - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(results[0]);
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    std::vector<double> deviations;
    for (int t = 0; t < kTransmissions; ++t) {
        for (int k = 1; k < kIrFramesPerSend; ++k) {
            const std::size_t i = static_cast<std::size_t>(t * kIrFramesPerSend + k);
            if (i * sizeof stamps[0] >= got)
                break;
            deviations.push_back(std::abs(static_cast<double>(stamps[i] - stamps[i - 1]) / 1e6 - kDelayMs));
        }
    }
    std::sort(deviations.begin(), deviations.end());
    Figures f;
    f.intervals = deviations.size();
    if (!deviations.empty()) {
        f.p50 = deviations[deviations.size() / 2];
        f.p99 = deviations[std::min(deviations.size() - 1, deviations.size() * 99 / 100)];
        f.max = deviations.back();
    }
    return f;
}

} // namespace

int main(int argc, char* argv[])
{
    const int batches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string stressNg = argc > 2 ? argv[2] : "stress-ng";
    char dir[] = "/tmp/mibbet-cadence-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    const std::string fifo = std::string(dir) + "/fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return 1;

    std::printf("|interval - delay| at %d ms, best of %d batches of %d intervals (ms)\n", kDelayMs, batches,
                kTransmissions * (kIrFramesPerSend - 1));
    std::printf("%-12s %-32s %8s %8s %8s\n", "load", "pacing", "p50", "p99", "max");
    bool readerRealTime = false;
    long faults = 0;
    long transmissions = 0;
    for (const bool loaded : {false, true}) {
        pid_t stress = -1;
        if (loaded) {
            const long cores = sysconf(_SC_NPROCESSORS_ONLN);
            stress = fork();
            if (stress == 0) {
                const std::string cpus = std::to_string(cores);
                execlp(stressNg.c_str(), stressNg.c_str(), "--cpu", cpus.c_str(), "--quiet", static_cast<char*>(nullptr));
                _exit(127);
            }
            timespec settle{1, 0};
            nanosleep(&settle, nullptr);
            int status = 0;
            if (waitpid(stress, &status, WNOHANG) == stress) {
                std::printf("(%s did not start: no loaded figures)\n", stressNg.c_str());
                break;
            }
        }
        for (const Pacing pacing : {Pacing::Relative, Pacing::Absolute, Pacing::Boosted}) {
            Figures best;
            best.p99 = 1e9;
            rusage before{};
            getrusage(RUSAGE_SELF, &before);
            for (int b = 0; b < batches; ++b) {
                const Figures f = batch(pacing, fifo, readerRealTime);
                if (f.p99 < best.p99)
                    best = f;
            }
            rusage after{};
            getrusage(RUSAGE_SELF, &after);
            faults += (after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt);
            transmissions += batches * kTransmissions;
            std::printf("%-12s %-32s %8.3f %8.3f %8.3f\n", loaded ? "all cores" : "quiet", nameOf(pacing), best.p50,
                        best.p99, best.max);
        }
        if (stress > 0) {
            kill(stress, SIGTERM);
            waitpid(stress, nullptr, 0);
        }
    }
    {
        sched_param param{};
        param.sched_priority = 10;
        const bool senderRealTime = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
        param.sched_priority = 0;
        sched_setscheduler(0, SCHED_OTHER, &param);
        std::printf("reader at real-time priority: %s; sender allowed real-time priority: %s\n",
                    readerRealTime ? "yes" : "no", senderRealTime ? "yes" : "no");
        // The sender's page faults, the reader's fork included: what locking
        // its pages could save at most.
        std::printf("sender's page faults: %ld in %ld transmissions (%.2f each)\n", faults, transmissions,
                    transmissions > 0 ? static_cast<double>(faults) / static_cast<double>(transmissions) : 0.0);
        std::printf("frames late enough to move the later ones on: %ld in %ld transmissions of the core\n", lateFrames,
                    transmitted);
    }
    unlink(fifo.c_str());
    rmdir(dir);
    return 0;
}
