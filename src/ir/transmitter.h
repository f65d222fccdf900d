#ifndef MIBBET_IR_TRANSMITTER_H
#define MIBBET_IR_TRANSMITTER_H

#include <cstddef>

// Transmission settings, one set per process. Change them through the
// setters below; they are never saved.
inline constexpr const char* kIrDefaultDevice = "/dev/ttyS2";
inline constexpr int kIrDefaultDelayMs = 70;
inline constexpr std::size_t kIrDevicePathSize = 100; // terminator included
extern char irDevicePath[kIrDevicePathSize];
extern int irDelayMs;

inline constexpr int kIrFramesPerSend = 12;

// Milliseconds slept before each frame. Negative values sleep not at all.
void setIrDelay(int ms);

// Device node for the next transmission. A path that does not fit the
// buffer is refused rather than cut short (a shortened path names another
// file): the next send then fails without opening anything.
void setIrDevice(const char* path);

enum class IrStep {
    Done,        // all frames written
    BadCode,     // code outside 0-15
    PathTooLong, // the last setIrDevice() did not fit
    Access,      // access(W_OK) refused the path
    Open,        // open(O_WRONLY) failed
    Write,       // a write failed or was short
};

struct IrResult {
    IrStep step = IrStep::Done;
    int error = 0;         // errno of the failing step, 0 when none applies
    int framesWritten = 0; // complete frames on the line before the failure

    bool ok() const { return step == IrStep::Done; }
};

// Sends code's frame twelve times to irDevicePath. Prints nothing.
IrResult transmitIrCommand(int code);

// As transmitIrCommand(); a failed write also prints "write: <reason>" on
// standard error. True only when all twelve frames went out whole.
bool sendIrCommand(int code);

#endif
