#ifndef MIBBET_IR_DEFAULTS_H
#define MIBBET_IR_DEFAULTS_H

#include <climits>
#include <cstdint>
#include <cstddef>
#include <string>

// The transmission's rules, in one place: the sender's checks and help
// text, the panel's controls and the server read them from here.

#define MIBBET_IR_DEFAULT_DEVICE "/dev/ttyS2"
inline constexpr const char* kIrDefaultDevice = MIBBET_IR_DEFAULT_DEVICE;
// Any path the system takes (a /dev/serial/by-id name is often over 100
// bytes long); terminator included.
inline constexpr std::size_t kIrDevicePathSize = PATH_MAX;

inline constexpr int kIrDefaultDelayMs = 70;
inline constexpr int kIrMinDelayMs = 40;
inline constexpr int kIrMaxDelayMs = 300;
inline constexpr int kIrDelayStepMs = 10;

inline constexpr int kIrFramesPerSend = 12;

// How long a transmission waits for another program to release the device.
inline constexpr int kIrDefaultLockWaitMs = 10000;

// How long a program that ends a transmission waits for the programs that
// waited for the device to take it, before it may send again itself. They
// take it within milliseconds; only a stopped one costs this much.
inline constexpr int kIrHandOverMs = 500;

// How much later than its time a frame may leave before the frames after it
// move on, each the delay after the one before: an ordinary late wake-up
// is caught up with, a stopped process is not.
inline constexpr std::int64_t kIrLateFrameNs = 2 * 1000000;

// How long one frame may take to be accepted by the device. A frame needs
// 13.75 ms on a 9600 baud line; anything near this bound is a stalled reader.
inline constexpr int kIrFrameTimeoutMs = 2000;

// The delay's range in words, for every message that names it: "40 to 300".
std::string irDelayRangeText();

constexpr bool isIrDelayInRange(long long ms)
{
    return ms >= kIrMinDelayMs && ms <= kIrMaxDelayMs;
}

#endif
