#include "ir/send_frames.h"

#include "ir/deadline.h"
#include "ir/capture_file.h"
#include "ir/device_io.h"
#include "ir/device_lock.h"
#include "ir/frames.h"
#include "ir/timing_boost.h"

#include <cerrno>

#include <unistd.h>

namespace {

IrResult failure(IrStep step, int error, int frames = 0, bool settings = false)
{
    return IrResult{step, error, frames, 0, settings, irNow()};
}

// The device is this transmission's until it ends; then a program waiting
// for it goes next (closing alone would let this one take it straight back
// for its next transmission).
class HeldDevice {
public:
    explicit HeldDevice(int fd) : fd_(fd) {}
    ~HeldDevice() { irReleaseDevice(fd_); }
    HeldDevice(const HeldDevice&) = delete;
    HeldDevice& operator=(const HeldDevice&) = delete;

private:
    int fd_;
};

// The open descriptor's part of a transmission: lock, settings, frames.
IrResult transmitOn(int fd, const IrSettings& settings, const IrFrame& frame)
{
    // Taken at once, as nearly always; otherwise whoever waits is told,
    // and told again once the device is free.
    bool waited = false;
    int error = irLockDevice(fd, settings.lockWaitMs, settings.stop, [&] {
        waited = true;
        if (settings.progress != nullptr)
            settings.progress->waitingForDevice();
    });
    if (error == 0 && waited && settings.progress != nullptr)
        settings.progress->deviceTaken();
    if (error != 0)
        return failure(error == EWOULDBLOCK ? IrStep::Busy : error == ECANCELED ? IrStep::Cancelled : IrStep::Lock, error);
    const HeldDevice held(fd);
    if ((error = irCheckCaptureTarget(fd, settings.device.c_str())) != 0)
        return failure(IrStep::HoldsData, error);
    const bool continues = settings.run != nullptr && settings.run->captureStarted;
    if ((error = irPositionCapture(fd, !continues)) != 0)
        return failure(IrStep::Write, error);
    if (settings.run != nullptr)
        settings.run->captureStarted = true;

    const bool applied = irApplyLineSettings(fd);
    const IrTimingBoost boost(settings.boostTiming);

    // Frame k leaves at start + (k + 1) x delay on the monotonic clock, so
    // the pause before each frame is the delay and late wake-ups do not add
    // up over the twelve. A frame that goes out later than that by more
    // than a moment (a stopped process, swap) moves the later deadlines on:
    // no two frames are ever closer than the delay, and overdue ones never
    // go out back to back. No drain: the pauses alone pace the frames, each
    // of which takes about 13.75 ms on the line (12 bytes x 11 bits). The
    // bound on a frame counts from its own start: a reader that drains
    // slowly but steadily is no stalled one.
    const std::int64_t delayNs = static_cast<std::int64_t>(settings.delayMs > 0 ? settings.delayMs : 0) * 1000000;
    const std::int64_t boundNs = static_cast<std::int64_t>(settings.frameTimeoutMs) * 1000000;
    const timespec now = irNow();
    const timespec start = settings.start && irNsBetween(*settings.start, now) <= delayNs ? *settings.start : now;
    timespec due = start;
    int late = 0;
    for (int sent = 0; sent < kIrFramesPerSend; ++sent) {
        due = irAddNs(due, delayNs);
        irSleepUntil(due);
        const timespec leaving = irNow();
        if (irNsBetween(due, leaving) > kIrLateFrameNs) {
            due = leaving;
            ++late;
        }
        const timespec bound = irAddNs(leaving, boundNs);
        if (const int writeError = irWriteAll(fd, frame.data(), frame.size(), bound)) {
            // A capture keeps its whole frames only: it stays a capture.
            irCutCaptureToWholeFrames(fd);
            IrResult failed = failure(writeError == ETIMEDOUT ? IrStep::Stalled : IrStep::Write, writeError, sent, applied);
            failed.realTime = boost.realTime();
            failed.lateFrames = late;
            return failed;
        }
    }
    const timespec end = irNow();
    IrResult done{IrStep::Done, 0, kIrFramesPerSend, irNsBetween(start, end) / 1000, applied, due, boost.realTime()};
    done.lateFrames = late;
    // A transmission that ran late (a slow device) ends when it ended.
    if (irNsBetween(due, end) > delayNs)
        done.finishedAt = end;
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
    close(fd);
    return result;
}
