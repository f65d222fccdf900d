/*
 * Tunes the calling thread on construction and, on destruction, undoes just what took effect, as
 * slackSet_ and realTime_ recorded. The calls act on the current thread, so the object must end on
 * the thread that made it.
 */
#include "ir/timing_boost.h"

#include <pthread.h>
#include <sys/prctl.h>

IrTimingBoost::IrTimingBoost(bool wanted)
{
    if (!wanted)
        return;
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack >= 0 && prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0) == 0) {
        oldSlack_ = slack;
        slackSet_ = true;
    }
    // A thread already at a real-time priority keeps its own.
    if (pthread_getschedparam(pthread_self(), &oldPolicy_, &oldParam_) != 0 || oldPolicy_ == SCHED_FIFO
        || oldPolicy_ == SCHED_RR)
        return;
    sched_param param{};
    param.sched_priority = kRealTimePriority;
    // A refusal leaves realTime_ false, and the destructor then leaves the scheduling alone.
    realTime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

IrTimingBoost::~IrTimingBoost()
{
    if (realTime_)
        pthread_setschedparam(pthread_self(), oldPolicy_, &oldParam_);
    if (slackSet_)
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(oldSlack_), 0, 0, 0);
}
