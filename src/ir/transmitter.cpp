#include "ir/transmitter.h"

#include "ir/deadline.h"
#include "ir/device_io.h"
#include "ir/frames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

char irDevicePath[kIrDevicePathSize] = MIBBET_IR_DEFAULT_DEVICE;
int irDelayMs = kIrDefaultDelayMs;
int irLockWaitMs = kIrDefaultLockWaitMs;

namespace {

// Set when the last path handed to setIrDevice() did not fit.
bool irDevicePathRefused = false;

IrResult irLastResult;

IrResult failure(IrStep step, int error, int frames = 0, bool settings = false)
{
    return IrResult{step, error, frames, 0, settings};
}

// The open descriptor's part of a transmission: lock, settings, frames.
IrResult transmitOn(int fd, const IrFrame& frame)
{
    if (const int error = irLockDevice(fd, irLockWaitMs))
        return failure(error == EWOULDBLOCK ? IrStep::Busy : IrStep::Lock, error);
    if (const int error = irCheckCaptureTarget(fd, irDevicePath))
        return failure(IrStep::HoldsData, error);

    const bool settings = irApplyLineSettings(fd);

    // Frame k leaves at start + (k + 1) x delay on the monotonic clock, so
    // the pause before each frame is the delay and late wake-ups do not add
    // up over the twelve. No drain: the pauses alone pace the frames, each
    // of which takes about 13.75 ms on the line (12 bytes x 11 bits).
    const std::int64_t delayNs = static_cast<std::int64_t>(irDelayMs > 0 ? irDelayMs : 0) * 1000000;
    const timespec start = irNow();
    for (int sent = 0; sent < kIrFramesPerSend; ++sent) {
        irSleepUntil(irAddNs(start, delayNs * (sent + 1)));
        const timespec bound = irAddNs(irNow(), static_cast<std::int64_t>(kIrFrameTimeoutMs) * 1000000);
        if (const int error = irWriteAll(fd, frame.data(), frame.size(), bound))
            return failure(error == ETIMEDOUT ? IrStep::Stalled : IrStep::Write, error, sent, settings);
    }
    IrResult done{IrStep::Done, 0, kIrFramesPerSend, 0, settings};
    done.elapsedUs = irNsBetween(start, irNow()) / 1000;
    return done;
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

void setIrLockWait(int ms)
{
    irLockWaitMs = ms;
}

IrResult transmitIrCommand(int code)
{
    if (!isIrCommandCode(code))
        return failure(IrStep::BadCode, EINVAL);
    if (irDevicePathRefused)
        return failure(IrStep::PathTooLong, ENAMETOOLONG);
    if (access(irDevicePath, W_OK) != 0)
        return failure(IrStep::Access, errno);

    // A reader that leaves mid-send is a failed write, not the end of the
    // program.
    const IrSigpipeBlock sigpipe;
    int fd = -1;
    if (const int error = irOpenDevice(irDevicePath, fd))
        return failure(IrStep::Open, error);
    const IrResult result = transmitOn(fd, irFrames[static_cast<std::size_t>(code)]);
    // Closing also releases the lock.
    close(fd);
    return result;
}

bool sendIrCommand(int code)
{
    irLastResult = transmitIrCommand(code);
    if (irLastResult.step == IrStep::Write) {
        errno = irLastResult.error;
        std::perror("write");
    }
    return irLastResult.ok();
}

IrResult lastIrResult()
{
    return irLastResult;
}
