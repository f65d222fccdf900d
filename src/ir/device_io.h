#ifndef MIBBET_IR_DEVICE_IO_H
#define MIBBET_IR_DEVICE_IO_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

// The device-level steps of a transmission: opening it, its line settings
// and the write loop, each with a bound on how long it may wait. Each
// returns 0 or the errno of what failed.

// Opens path for writing without ever waiting: a FIFO without a reader
// fails at once (ENXIO) instead of blocking, and a serial node never becomes
// the caller's controlling terminal. The descriptor is not inherited by
// programs the caller starts. Sets fd on success.
int irOpenDevice(const char* path, int& fd);

// The same, read-only, for listening on a line.
int irOpenDeviceForReading(const char* path, int& fd);

// Sets the line to 9600 baud 8N2, raw, at once. A descriptor that is no
// terminal (a plain file, a FIFO) keeps working without it; false tells
// that the settings were not applied.
bool irApplyLineSettings(int fd);

// Writes size bytes, completing partial writes and waiting for the device
// to accept more, until deadline. ETIMEDOUT when the device stopped taking
// data before the whole block was written.
int irWriteAll(int fd, const std::uint8_t* data, std::size_t size, timespec deadline);

// While alive, a write to a reader that went away fails with EPIPE instead
// of killing the process with SIGPIPE. The calling thread's mask and any
// SIGPIPE that was pending before are restored as they were.
class IrSigpipeBlock {
public:
    IrSigpipeBlock();
    ~IrSigpipeBlock();
    IrSigpipeBlock(const IrSigpipeBlock&) = delete;
    IrSigpipeBlock& operator=(const IrSigpipeBlock&) = delete;

private:
    sigset_t previous_;
    bool blocked_ = false;
    bool wasPending_ = false;
};

#endif
