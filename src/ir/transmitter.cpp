/*
 * Keeps the process's sending settings in globals and copies them into a new IrSettings for each
 * transmission, so a setter's change counts from the next send. The globals have no lock, so
 * setters and sends belong on one thread.
 */
#include "ir/transmitter.h"

#include "ir/frames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

char irDevicePath[kIrDevicePathSize] = MIBBET_IR_DEFAULT_DEVICE;
int irDelayMs = kIrDefaultDelayMs;
int irLockWaitMs = kIrDefaultLockWaitMs;

namespace {

// Set when the last path handed to setIrDevice() did not fit.
bool irDevicePathRefused = false;

IrResult irLastResult;
IrProgress* irProgress = nullptr;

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
    // The closing NUL needs a byte too, so a length equal to the buffer size is already refused.
    irDevicePathRefused = length >= kIrDevicePathSize;
    if (irDevicePathRefused) {
        irDevicePath[0] = '\0';
        return;
    }
    std::memcpy(irDevicePath, path, length + 1);
}

void setIrProgress(IrProgress* progress)
{
    irProgress = progress;
}

void setIrLockWait(int ms)
{
    irLockWaitMs = ms;
}

IrResult transmitIrCommand(int code)
{
    // Checked before the path, so a bad code is reported as such even after a refused path.
    if (!isIrCommandCode(code))
        return IrResult{IrStep::BadCode, EINVAL, 0, 0, false};
    if (irDevicePathRefused)
        return IrResult{IrStep::PathTooLong, ENAMETOOLONG, 0, 0, false};
    IrSettings settings;
    settings.device = irDevicePath;
    settings.delayMs = irDelayMs;
    settings.lockWaitMs = irLockWaitMs;
    settings.progress = irProgress;
    return irTransmit(settings, code);
}

bool sendIrCommand(int code)
{
    irLastResult = transmitIrCommand(code);
    if (irLastResult.step == IrStep::Write) {
        // perror() reads errno, which later calls may have changed since the write failed.
        errno = irLastResult.error;
        std::perror("write");
    }
    return irLastResult.ok();
}

IrResult lastIrResult()
{
    return irLastResult;
}
