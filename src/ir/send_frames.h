#ifndef MIBBET_IR_SEND_FRAMES_H
#define MIBBET_IR_SEND_FRAMES_H

#include "ir/defaults.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// One transmission with everything it needs passed in, as a port and its
// configuration are: nothing is kept between calls, so any number of
// callers (a queue, a sender, a routine) can use it side by side.

// Told, on the transmitting thread, what a person waiting for the
// transmission would want to know.
class IrProgress {
public:
    virtual ~IrProgress() = default;
    // Another program holds the device; the transmission waits for it.
    virtual void waitingForDevice() {}
    // The device is this transmission's now; the frames go out next.
    virtual void deviceTaken() {}
};

// The transmissions that belong together: a sequence, a routine, one job of
// a server, one tap on the panel. A capture file holds a whole run in
// order, and the next run starts it over. Kept by the caller for as long as
// the run goes on.
struct IrRun {
    bool captureStarted = false; // a transmission of this run has written
};

struct IrSettings {
    std::string device = kIrDefaultDevice; // at most kIrDevicePathSize - 1 bytes
    int delayMs = kIrDefaultDelayMs;       // before each frame; negative sleeps not at all
    int lockWaitMs = kIrDefaultLockWaitMs; // for another program sending to the device
    int frameTimeoutMs = kIrFrameTimeoutMs; // for the device to take one frame
    IrProgress* progress = nullptr;         // none: nobody is told
    IrRun* run = nullptr;                   // none: a run of its own
    // Once set, a wait for the device ends and nothing is sent (a stop the
    // person asked for); a transmission under way finishes all the same.
    const std::atomic<bool>* stop = nullptr;
    // Where the pacing counts from (CLOCK_MONOTONIC): frame k leaves at
    // start + (k + 1) x delay. None, or one already more than a delay past
    // when the device is ready: from then.
    std::optional<timespec> start;
    // The least timer slack and, where allowed, a real-time priority for
    // the frames (see IrTimingBoost); off only to measure without them.
    bool boostTiming = true;
};

enum class IrStep {
    Done,        // all frames written
    BadCode,     // code outside 0-15
    PathTooLong, // the device path does not fit (a shortened one names another file)
    Access,      // access(W_OK) refused the path
    Open,        // open() failed
    HoldsData,   // a regular file that is no capture: never overwritten
    Busy,        // another program held the device past the lock wait
    Cancelled,   // a stop came while waiting for the device: nothing sent
    Lock,        // flock failed for another reason than a holder
    Write,       // a write failed
    Stalled,     // the device stopped taking data within the frame bound
};

struct IrResult {
    IrStep step = IrStep::Done;
    int error = 0;              // errno of the failing step, 0 when none applies
    int framesWritten = 0;      // complete frames on the line before the failure
    std::int64_t elapsedUs = 0; // from the first pause to the last frame taken
    bool lineSettingsApplied = false; // false too for a target that is no terminal
    timespec finishedAt{};      // when the last frame was due (CLOCK_MONOTONIC), or later when late
    bool realTime = false;      // the frames went out at a real-time priority
    int lateFrames = 0;         // frames that left late enough to move the later ones on

    bool ok() const { return step == IrStep::Done; }
};

// Sends code's frame twelve times to settings.device. Prints nothing.
IrResult irTransmit(const IrSettings& settings, int code);

#endif
