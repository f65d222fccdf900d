#ifndef MIBBET_IR_DEADLINE_H
#define MIBBET_IR_DEADLINE_H

#include <cstdint>
#include <ctime>

// Points in time on the monotonic clock, which wall-clock changes never move.

timespec irNow();
timespec irAddNs(timespec t, std::int64_t ns);
std::int64_t irNsBetween(timespec from, timespec to);

// Milliseconds left until deadline, rounded up so that a poll() never wakes
// just before it; 0 once it has passed.
int irMsUntil(timespec deadline);

// Sleeps until deadline, also across signals. Returns at once when it has
// already passed.
void irSleepUntil(timespec deadline);

#endif
