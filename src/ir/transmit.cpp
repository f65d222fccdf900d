#include "ir/transmit.h"

#include "ir/deadline.h"
#include "ir/device_io.h"
#include "ir/frames.h"

#include <cerrno>

#include <unistd.h>

namespace {

IrResult failure(IrStep step, int error, int frames = 0, bool settings = false)
{
    return IrResult{step, error, frames, 0, settings};
}

// The open descriptor's part of a transmission: lock, settings, frames.
IrResult transmitOn(int fd, const IrSettings& settings, const IrFrame& frame)
{
    if (const int error = irLockDevice(fd, settings.lockWaitMs))
        return failure(error == EWOULDBLOCK ? IrStep::Busy : IrStep::Lock, error);
    if (const int error = irCheckCaptureTarget(fd, settings.device.c_str()))
        return failure(IrStep::HoldsData, error);

    const bool applied = irApplyLineSettings(fd);

    // Frame k leaves at start + (k + 1) x delay on the monotonic clock, so
    // the pause before each frame is the delay and late wake-ups do not add
    // up over the twelve. No drain: the pauses alone pace the frames, each
    // of which takes about 13.75 ms on the line (12 bytes x 11 bits). The
    // bound on a frame counts from its own start: a reader that drains
    // slowly but steadily is no stalled one.
    const std::int64_t delayNs = static_cast<std::int64_t>(settings.delayMs > 0 ? settings.delayMs : 0) * 1000000;
    const std::int64_t boundNs = static_cast<std::int64_t>(settings.frameTimeoutMs) * 1000000;
    const timespec start = irNow();
    for (int sent = 0; sent < kIrFramesPerSend; ++sent) {
        irSleepUntil(irAddNs(start, delayNs * (sent + 1)));
        const timespec bound = irAddNs(irNow(), boundNs);
        if (const int error = irWriteAll(fd, frame.data(), frame.size(), bound))
            return failure(error == ETIMEDOUT ? IrStep::Stalled : IrStep::Write, error, sent, applied);
    }
    IrResult done{IrStep::Done, 0, kIrFramesPerSend, 0, applied};
    done.elapsedUs = irNsBetween(start, irNow()) / 1000;
    return done;
}

} // namespace

IrResult irTransmit(const IrSettings& settings, int code)
{
    if (!isIrCommandCode(code))
        return failure(IrStep::BadCode, EINVAL);
    if (settings.device.size() >= kIrDevicePathSize)
        return failure(IrStep::PathTooLong, ENAMETOOLONG);
    // A NUL inside would make the path name another file.
    if (settings.device.find('\0') != std::string::npos)
        return failure(IrStep::Open, EINVAL);
    if (access(settings.device.c_str(), W_OK) != 0)
        return failure(IrStep::Access, errno);

    // A reader that leaves mid-send is a failed write, not the end of the
    // program.
    const IrSigpipeBlock sigpipe;
    int fd = -1;
    if (const int error = irOpenDevice(settings.device.c_str(), fd))
        return failure(IrStep::Open, error);
    const IrResult result = transmitOn(fd, settings, irFrame(code));
    // Closing also releases the lock.
    close(fd);
    return result;
}
