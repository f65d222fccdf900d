#ifndef MIBBET_SEND_STOP_SIGNALS_H
#define MIBBET_SEND_STOP_SIGNALS_H

#include "routines/runner.h"

#include <csignal>

// SIGINT and SIGTERM while the sender sends: the transmission in progress
// finishes whole, a routine's pause and a wait for the device end at once,
// and nothing after them is sent. The handlers stand for the object's life
// and are put back as they were after it; a read of standard input is
// interrupted rather than resumed, so that a stop is seen at once there.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    RoutineStop& stop() { return stop_; }
    bool stopped() const { return stop_.requested(); }
    // 128 + the signal that stopped the sending: 130 or 143.
    int exitStatus() const;

private:
    RoutineStop stop_;
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

#endif
