#ifndef MIBBET_IR_TRANSMITTER_H
#define MIBBET_IR_TRANSMITTER_H

#include "ir/defaults.h"

#include <cstdint>

// Transmission settings, one set per process. Change them through the
// setters below; they are never saved.
extern char irDevicePath[kIrDevicePathSize];
extern int irDelayMs;
extern int irLockWaitMs;

// Milliseconds slept before each frame. Negative values sleep not at all.
void setIrDelay(int ms);

// Device node for the next transmission. A path that does not fit the
// buffer is refused rather than cut short (a shortened path names another
// file): the next send then fails without opening anything.
void setIrDevice(const char* path);

// How long a transmission waits for another program to finish sending to
// the same device; 0 fails at once when it is busy.
void setIrLockWait(int ms);

enum class IrStep {
    Done,        // all frames written
    BadCode,     // code outside 0-15
    PathTooLong, // the last setIrDevice() did not fit
    Access,      // access(W_OK) refused the path
    Open,        // open() failed
    HoldsData,   // a regular file that is no capture: never overwritten
    Busy,        // another program held the device past the lock wait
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

    bool ok() const { return step == IrStep::Done; }
};

// Sends code's frame twelve times to irDevicePath. Prints nothing.
IrResult transmitIrCommand(int code);

// As transmitIrCommand(); a failed write also prints "write: <reason>" on
// standard error. True only when all twelve frames went out whole.
bool sendIrCommand(int code);

// What the last sendIrCommand() in this process ended with.
IrResult lastIrResult();

#endif
