#ifndef MIBBET_IR_DEVICE_LOCK_H
#define MIBBET_IR_DEVICE_LOCK_H

#include <atomic>
#include <functional>

// The device's lock and the line of programs waiting for it. Each returns 0
// or the errno of what failed.

// Takes the device for this transmission alone (an exclusive flock, which
// follows the node through any symlink), and marks it held by a sender (a
// lock on a byte of its own, far past any data). Another holder is waited
// for up to waitMs; EWOULDBLOCK when it did not let go in time. While it
// waits the program stands in the device's line (a lock on a byte of its
// own there too), so that the holder lets it go first at the end of its
// transmission; waiting is called once it stands there. Once *stop is set
// (when given) the wait ends with ECANCELED. A file system that cannot lock
// (ENOLCK, EOPNOTSUPP) is sent to unlocked, as before locking existed; any
// other flock error is returned.
int irLockDevice(int fd, int waitMs, const std::atomic<bool>* stop = nullptr,
                 const std::function<void()>& waiting = {});

// Lets the device go at the end of a transmission. The programs that stood
// in the line then have their turns first, however soon this one sends
// again: this returns once every one that waited now has held the device
// (or given up). One that does not take its turn while the device is free
// (stopped, say) is waited for a moment only; one that holds it is waited
// for at most kIrHandOverMs past the longest transmission.
void irReleaseDevice(int fd);

#endif
