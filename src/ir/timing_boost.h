#ifndef MIBBET_IR_TIMING_BOOST_H
#define MIBBET_IR_TIMING_BOOST_H

#include <sched.h>

// For the length of a transmission, the calling thread asks the kernel for
// the least timer slack (1 us instead of the usual 50 us), and, where the
// process may (RLIMIT_RTPRIO above 0, or CAP_SYS_NICE), runs at a low
// real-time priority, so that a busy machine wakes it on time for each
// frame. It never spins: the pauses still sleep. Everything goes back as it
// was when the boost ends.
class IrTimingBoost {
public:
    static constexpr int kRealTimePriority = 10;

    explicit IrTimingBoost(bool wanted);
    ~IrTimingBoost();
    IrTimingBoost(const IrTimingBoost&) = delete;
    IrTimingBoost& operator=(const IrTimingBoost&) = delete;

    bool realTime() const { return realTime_; }

private:
    bool slackSet_ = false;
    long oldSlack_ = 0;
    bool realTime_ = false;
    int oldPolicy_ = SCHED_OTHER;
    sched_param oldParam_{};
};

#endif
