#include "ir/device_io.h"

#include "ir/deadline.h"
#include "ir/defaults.h"
#include "ir/frames.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// 9600 baud, 8 data bits, no parity, 2 stop bits. CREAD keeps the receiver
// on as the port expects, CLOCAL ignores the modem lines (an IR dongle has
// no carrier). IGNPAR drops framing errors. Raw output and no local
// processing, so the frame bytes reach the line as they are. Every other
// field, VMIN and VTIME included, stays zero.
constexpr tcflag_t kInputFlags = IGNPAR;
constexpr tcflag_t kOutputFlags = 0;
constexpr tcflag_t kControlFlags = B9600 | CS8 | CSTOPB | CREAD | CLOCAL;
constexpr tcflag_t kLocalFlags = 0;

static_assert(kControlFlags == 0x8FD);

// How often a busy device is tried again while waiting for its lock, and
// how often a holder that let it go looks whether the waiting programs have
// taken it.
constexpr std::int64_t kLockRetryNs = 2 * 1000000;
constexpr std::int64_t kHandOverPollNs = 1 * 1000000;

// The line of programs waiting for a device: each holds an open file
// description lock on one byte from here, named by its process id, while
// it waits. Far past any data: a capture file never grows that large, and
// no serial program locks ranges there.
constexpr off_t kLineStart = off_t{1} << 40;
constexpr off_t kLineSlots = off_t{1} << 23; // above any pid_max
constexpr int kMostWaiting = 64;

bool ofdLock(int fd, off_t at, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The first place at or after from where another program stands in the
// line; none when nobody does (or the system keeps no such locks).
std::optional<off_t> nextWaiting(int fd, off_t from, off_t length = 0)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = from;
    probe.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
        return std::nullopt;
    return probe.l_start;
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
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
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

int irOpenDevice(const char* path, int& fd)
{
    fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

int irOpenDeviceForReading(const char* path, int& fd)
{
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

bool irApplyLineSettings(int fd)
{
    termios tio;
    std::memset(&tio, 0, sizeof tio);
    tio.c_iflag = kInputFlags;
    tio.c_oflag = kOutputFlags;
    tio.c_cflag = kControlFlags;
    tio.c_lflag = kLocalFlags;
    // A plain file or a device that is no terminal takes the frames all the
    // same, so a refusal here is not a failure.
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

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
    for (std::optional<off_t> at = nextWaiting(fd, kLineStart);
         at && static_cast<int>(waiting.size()) < kMostWaiting; at = nextWaiting(fd, *at + 1))
        waiting.push_back(*at);
    flock(fd, LOCK_UN);
    // Each leaves the line once it holds the device; a waiter that stopped
    // (SIGSTOP) or gave up costs this holder the bound at most.
    const timespec bound = irAddNs(irNow(), static_cast<std::int64_t>(kIrHandOverMs) * 1000000);
    while (!waiting.empty() && irMsUntil(bound) > 0) {
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [fd](off_t at) { return !nextWaiting(fd, at, 1); }),
                      waiting.end());
        if (!waiting.empty())
            irSleepUntil(irAddNs(irNow(), kHandOverPollNs));
    }
}

int irCheckCaptureTarget(int fd, const char* path)
{
    struct stat target;
    if (fstat(fd, &target) != 0)
        return errno;
    if (!S_ISREG(target.st_mode) || target.st_size == 0)
        return 0;
    if (target.st_size % static_cast<off_t>(kIrFrameSize) != 0)
        return EEXIST;
    int reader = open(path, O_RDONLY | O_NOATIME | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0 && errno == EPERM) // O_NOATIME is for the file's owner
        reader = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0)
        return EEXIST; // cannot be shown to be a capture
    struct stat read{};
    bool capture = fstat(reader, &read) == 0 && read.st_dev == target.st_dev && read.st_ino == target.st_ino;
    // Frame by frame, a block at a time; the first thing that is no frame
    // ends it.
    std::array<IrFrame, 512> block;
    for (off_t at = 0; capture && at < target.st_size;) {
        const ssize_t n = pread(reader, block.data(), sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break; // it shrank meanwhile: what was there is all frames
        if (n < 0 || n % static_cast<ssize_t>(kIrFrameSize) != 0) {
            capture = false;
            break;
        }
        for (std::size_t i = 0; capture && i < static_cast<std::size_t>(n) / kIrFrameSize; ++i)
            capture = std::find(irFrames.begin(), irFrames.end(), block[i]) != irFrames.end();
        at += n;
    }
    close(reader);
    return capture ? 0 : EEXIST;
}

int irPositionCapture(int fd, bool startOver)
{
    struct stat target;
    if (fstat(fd, &target) != 0)
        return errno;
    if (!S_ISREG(target.st_mode))
        return 0;
    if (startOver)
        return ftruncate(fd, 0) == 0 ? 0 : errno;
    return lseek(fd, 0, SEEK_END) >= 0 ? 0 : errno;
}

int irWriteAll(int fd, const std::uint8_t* data, std::size_t size, timespec deadline)
{
    std::size_t done = 0;
    while (done < size) {
        // Try first: a working port takes each frame in one write.
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;

        // The device's buffer is full: wait, within the bound, until it
        // drains. An error or hang-up shows in the next write.
        for (;;) {
            const int left = irMsUntil(deadline);
            if (left == 0)
                return ETIMEDOUT;
            pollfd p{fd, POLLOUT, 0};
            const int ready = poll(&p, 1, left);
            if (ready > 0)
                break;
            if (ready == 0)
                return ETIMEDOUT;
            if (errno != EINTR)
                return errno;
        }
    }
    return 0;
}

IrSigpipeBlock::IrSigpipeBlock()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // It fails only for an invalid set; then there is nothing to restore.
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &previous_) == 0;
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

IrSigpipeBlock::~IrSigpipeBlock()
{
    if (!blocked_)
        return;
    // Take away the SIGPIPE our own writes raised, so that unblocking does
    // not deliver it after all.
    if (!wasPending_) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec none{0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}
