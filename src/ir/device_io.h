#ifndef MIBBET_IR_DEVICE_IO_H
#define MIBBET_IR_DEVICE_IO_H

#include <atomic>
#include <csignal>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <ctime>

// The device-level steps of a transmission, each with a bound on how long
// it may wait. Each returns 0 or the errno of what failed.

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

// Takes the device for this transmission alone (an exclusive flock, which
// follows the node through any symlink). Another holder is waited for up to
// waitMs; EWOULDBLOCK when it did not let go in time. While it waits the
// program stands in the device's line (a lock on a byte of its own, far
// past any data), so that the holder lets it go first at the end of its
// transmission; waiting is called once it stands there. Once *stop is set
// (when given) the wait ends with ECANCELED. A file system that cannot lock
// (ENOLCK, EOPNOTSUPP) is sent to unlocked, as before locking existed; any
// other flock error is returned.
int irLockDevice(int fd, int waitMs, const std::atomic<bool>* stop = nullptr,
                 const std::function<void()>& waiting = {});

// Lets the device go at the end of a transmission. A program that stood in
// the line then has the next turn, however soon this one sends again: this
// returns once every program waiting now has taken the device (or given
// up), or after kIrHandOverMs at the most.
void irReleaseDevice(int fd);

// A regular file receives the frames as a capture only when it is empty or
// holds nothing but whole frames, each one of the sixteen (an earlier
// capture); any other regular file holds someone's data and gets EEXIST.
// Devices, FIFOs and sockets always pass. path is the name fd was opened
// by, read again (without touching its access time where the system
// allows) since fd is write-only.
int irCheckCaptureTarget(int fd, const char* path);

// Where a capture's frames go: the first transmission of a run starts the
// file over, each one after it adds to its end, so that the file holds the
// whole run in order. A device is left as it is.
int irPositionCapture(int fd, bool startOver);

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
