/*
 * Does the time arithmetic behind bounded waits: a caller adds a span to irNow() once, then
 * measures or sleeps against that fixed point, so repeated waits share one bound.
 */
#include "ir/deadline.h"

#include <cerrno>
#include <climits>

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

} // namespace

timespec irNow()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec irAddNs(timespec t, std::int64_t ns)
{
    const std::int64_t total = static_cast<std::int64_t>(t.tv_nsec) + ns % kNsPerSecond;
    t.tv_sec += static_cast<time_t>(ns / kNsPerSecond + total / kNsPerSecond);
    t.tv_nsec = static_cast<long>(total % kNsPerSecond);
    // A negative ns can leave the remainder below zero: 5 s 200 ns plus -500 ns gives -300,
    // borrowed into 4 s 999999700 ns.
    if (t.tv_nsec < 0) {
        t.tv_nsec += kNsPerSecond;
        --t.tv_sec;
    }
    return t;
}

std::int64_t irNsBetween(timespec from, timespec to)
{
    return (static_cast<std::int64_t>(to.tv_sec) - from.tv_sec) * kNsPerSecond
           + (static_cast<std::int64_t>(to.tv_nsec) - from.tv_nsec);
}

int irMsUntil(timespec deadline)
{
    const std::int64_t ns = irNsBetween(irNow(), deadline);
    if (ns <= 0)
        return 0;
    // 1 ns left gives 1 ms, 1000001 ns gives 2.
    const std::int64_t ms = (ns + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void irSleepUntil(timespec deadline)
{
    // clock_nanosleep returns the error number itself rather than setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
