#include "ir/device_lock.h"

#include "ir/deadline.h"
#include "ir/defaults.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// How often a busy device is tried again while waiting for its lock, and
// how often a holder that let it go looks whether the waiting programs have
// taken it.
constexpr std::int64_t kLockRetryNs = 2 * 1000000;
constexpr std::int64_t kHandOverPollNs = 1 * 1000000;

// A waiter polls the lock every 2 ms: one that has not taken a free device
// within this is not moving (stopped), and is not waited for further.
constexpr std::int64_t kTurnGraceNs = 50 * 1000000;

// The longest a waiter may hold the device on its turn: a whole
// transmission at the longest delay, each frame at the longest it may take.
constexpr std::int64_t kLongestTurnNs =
    std::int64_t{kIrFramesPerSend} * (kIrMaxDelayMs + kIrFrameTimeoutMs) * 1000000 + std::int64_t{kIrHandOverMs} * 1000000;

// The line of programs waiting for a device: each holds an open file
// description write lock on one byte from here, named by its process id,
// while it waits. Far past any data: a capture file never grows that
// large, and no serial program locks ranges there. The byte before it is
// locked by the sender that holds the device.
constexpr off_t kLineStart = off_t{1} << 40;
constexpr off_t kLineSlots = off_t{1} << 23; // above any pid_max
constexpr off_t kLineEnd = kLineStart + 8 * kLineSlots;
constexpr off_t kHolderMark = kLineStart - 1;
constexpr std::size_t kMostWaiting = 64;

bool ofdLock(int fd, off_t at, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Another program's write lock in [from, to): where it starts and where it
// ends, or false. A read lock is no writer's: a program that opened the
// device only to read cannot stand in the line.
bool writerIn(int fd, off_t from, off_t to, off_t& start, off_t& end)
{
    struct flock probe {};
    probe.l_type = F_RDLCK; // conflicts with write locks alone
    probe.l_whence = SEEK_SET;
    probe.l_start = from;
    probe.l_len = to - from;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
        return false;
    start = std::max(probe.l_start, from);
    end = probe.l_len == 0 ? to : std::min(probe.l_start + probe.l_len, to);
    return true;
}

// Everyone standing in [from, to). The kernel names one conflicting lock
// per question, the oldest rather than the lowest, so the range is split
// around each one found until no part holds another.
void listWaiting(int fd, off_t from, off_t to, std::vector<off_t>& waiting)
{
    off_t start = 0;
    off_t end = 0;
    if (from >= to || waiting.size() >= kMostWaiting || !writerIn(fd, from, to, start, end))
        return;
    waiting.push_back(start);
    listWaiting(fd, from, start, waiting);
    listWaiting(fd, std::max(end, start + 1), to, waiting);
}

bool standsAt(int fd, off_t at)
{
    off_t start = 0;
    off_t end = 0;
    return writerIn(fd, at, at + 1, start, end);
}

// This program's place in the line while it waits for the device.
class PlaceInLine {
public:
    explicit PlaceInLine(int fd) : fd_(fd)
    {
        // Two programs of the same pid in different namespaces take the
        // next free slot of theirs.
        const off_t pid = getpid();
        for (off_t k = 0; k < 8 && at_ < 0; ++k) {
            if (ofdLock(fd, kLineStart + pid + k * kLineSlots, F_WRLCK))
                at_ = kLineStart + pid + k * kLineSlots;
            else if (errno != EAGAIN && errno != EACCES)
                break; // no such locks here: waiting still works, unordered
        }
    }
    ~PlaceInLine()
    {
        if (at_ >= 0)
            ofdLock(fd_, at_, F_UNLCK);
    }
    PlaceInLine(const PlaceInLine&) = delete;
    PlaceInLine& operator=(const PlaceInLine&) = delete;

private:
    int fd_;
    off_t at_ = -1;
};

// 0 once taken, EWOULDBLOCK while another holds it, or flock's error.
int tryLock(int fd)
{
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Marked before it leaves the line: a holder that lets go sees
            // the device taken, never free and nobody coming.
            ofdLock(fd, kHolderMark, F_WRLCK);
            return 0;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        // A file system without flock support cannot be shared safely
        // either way; sending as before is what its users had.
        if (error == ENOLCK || error == EOPNOTSUPP)
            return 0;
        return error;
    }
}

} // namespace

int irLockDevice(int fd, int waitMs, const std::atomic<bool>* stop, const std::function<void()>& waiting)
{
    int error = tryLock(fd);
    if (error != EWOULDBLOCK || waitMs <= 0)
        return error;
    const timespec deadline = irAddNs(irNow(), static_cast<std::int64_t>(waitMs) * 1000000);
    const PlaceInLine place(fd);
    if (waiting)
        waiting();
    while ((error = tryLock(fd)) == EWOULDBLOCK) {
        if (stop != nullptr && stop->load())
            return ECANCELED;
        if (irMsUntil(deadline) == 0)
            return EWOULDBLOCK;
        timespec next = irAddNs(irNow(), kLockRetryNs);
        if (irNsBetween(deadline, next) > 0)
            next = deadline;
        irSleepUntil(next);
    }
    return error;
}

void irReleaseDevice(int fd)
{
    // Who waits now, before letting go: they go first.
    std::vector<off_t> waiting;
    listWaiting(fd, kLineStart, kLineEnd, waiting);
    ofdLock(fd, kHolderMark, F_UNLCK);
    flock(fd, LOCK_UN);
    // Each leaves the line once it holds the device. While one of them
    // holds it, the rest wait their turn behind it; while it is free and
    // nobody comes for it, those left are not moving.
    timespec now = irNow();
    timespec grace = irAddNs(now, kTurnGraceNs);
    timespec bound = irAddNs(now, kLongestTurnNs);
    while (!waiting.empty()) {
        const std::size_t before = waiting.size();
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [fd](off_t at) { return !standsAt(fd, at); }),
                      waiting.end());
        if (waiting.empty())
            break;
        now = irNow();
        if (waiting.size() < before)
            bound = irAddNs(now, kLongestTurnNs);
        if (waiting.size() < before || standsAt(fd, kHolderMark))
            grace = irAddNs(now, kTurnGraceNs);
        if (irNsBetween(now, grace) <= 0 || irNsBetween(now, bound) <= 0)
            break;
        irSleepUntil(irAddNs(now, kHandOverPollNs));
    }
}
