#ifndef MIBBET_IR_TRANSMITTER_H
#define MIBBET_IR_TRANSMITTER_H

#include "ir/send_frames.h"

// The panel's transmitter: one set of settings per process, changed through
// the setters below and never saved, over irTransmit().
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

// Who is told how the transmissions go (none by default); the caller keeps
// it alive while it is set.
void setIrProgress(IrProgress* progress);

// Sends code's frame twelve times to irDevicePath with the settings held
// now. Prints nothing.
IrResult transmitIrCommand(int code);

// As transmitIrCommand(); a failed write also prints "write: <reason>" on
// standard error. True only when all twelve frames went out whole.
bool sendIrCommand(int code);

// What the last sendIrCommand() in this process ended with.
IrResult lastIrResult();

#endif
