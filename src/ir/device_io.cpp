#include "ir/device_io.h"

#include "ir/deadline.h"
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
