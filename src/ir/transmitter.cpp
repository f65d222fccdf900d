#include "ir/transmitter.h"

#include "ir/frames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

char irDevicePath[kIrDevicePathSize] = "/dev/ttyS2";
int irDelayMs = kIrDefaultDelayMs;

namespace {

// Set when the last path handed to setIrDevice() did not fit.
bool irDevicePathRefused = false;

// 9600 baud, 8 data bits, no parity, 2 stop bits. CREAD keeps the receiver
// on as the port expects, CLOCAL ignores the modem lines (an IR dongle has
// no carrier). IGNPAR drops framing errors; nothing is read anyway. Raw
// output and no local processing, so the frame bytes reach the line as they
// are. Every other field, VMIN and VTIME included, stays zero.
constexpr tcflag_t kInputFlags = IGNPAR;
constexpr tcflag_t kOutputFlags = 0;
constexpr tcflag_t kControlFlags = B9600 | CS8 | CSTOPB | CREAD | CLOCAL;
constexpr tcflag_t kLocalFlags = 0;

static_assert(kControlFlags == 0x8FD);

void applyLineSettings(int fd)
{
    termios tio;
    std::memset(&tio, 0, sizeof tio);
    tio.c_iflag = kInputFlags;
    tio.c_oflag = kOutputFlags;
    tio.c_cflag = kControlFlags;
    tio.c_lflag = kLocalFlags;
    // A plain file or a device that is no terminal takes the frames all the
    // same, so a refusal here is not a failure.
    (void)tcsetattr(fd, TCSANOW, &tio);
}

// Sleeps ms milliseconds in full, even across signals; the pause before a
// frame is what keeps the receiver from reading two frames as one.
void sleepMs(int ms)
{
    if (ms <= 0)
        return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

IrResult failure(IrStep step, int error, int frames = 0)
{
    return IrResult{step, error, frames};
}

} // namespace

void setIrDelay(int ms)
{
    irDelayMs = ms;
}

void setIrDevice(const char* path)
{
    if (path == nullptr)
        path = "";
    const std::size_t length = std::strlen(path);
    irDevicePathRefused = length >= kIrDevicePathSize;
    if (irDevicePathRefused) {
        irDevicePath[0] = '\0';
        return;
    }
    std::memcpy(irDevicePath, path, length + 1);
}

IrResult transmitIrCommand(int code)
{
    if (!isIrCommandCode(code))
        return failure(IrStep::BadCode, EINVAL);
    if (irDevicePathRefused)
        return failure(IrStep::PathTooLong, ENAMETOOLONG);
    if (access(irDevicePath, W_OK) != 0)
        return failure(IrStep::Access, errno);

    const int fd = open(irDevicePath, O_WRONLY);
    if (fd < 0)
        return failure(IrStep::Open, errno);

    applyLineSettings(fd);

    const IrFrame& frame = irFrames[static_cast<std::size_t>(code)];
    for (int sent = 0; sent < kIrFramesPerSend; ++sent) {
        // The pause comes first, so that even the first frame follows a
        // quiet line. No drain: the pause alone paces the frames, each of
        // which takes about 13.75 ms on the line (12 bytes x 11 bits).
        sleepMs(irDelayMs);
        const ssize_t n = write(fd, frame.data(), frame.size());
        if (n != static_cast<ssize_t>(frame.size())) {
            // A short write sets no errno of its own.
            const int error = n < 0 ? errno : EIO;
            close(fd);
            return failure(IrStep::Write, error, sent);
        }
    }

    close(fd);
    return IrResult{IrStep::Done, 0, kIrFramesPerSend};
}

bool sendIrCommand(int code)
{
    const IrResult result = transmitIrCommand(code);
    if (result.step == IrStep::Write) {
        errno = result.error;
        std::perror("write");
    }
    return result.ok();
}
