#ifndef MIBBET_ROUTINES_RUNNER_H
#define MIBBET_ROUTINES_RUNNER_H

#include "ir/send_frames.h"
#include "routines/routine.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <string>

// Asks a running routine to stop: from another thread, or from a signal
// handler (request() only sets a flag and writes to a pipe). The
// transmission in progress finishes; a pause ends at once.
class RoutineStop {
public:
    RoutineStop();
    ~RoutineStop();
    RoutineStop(const RoutineStop&) = delete;
    RoutineStop& operator=(const RoutineStop&) = delete;

    void request();
    bool requested() const { return requested_.load(); }
    // For IrSettings::stop: a wait for the device ends too.
    const std::atomic<bool>* flag() const { return &requested_; }
    // Back to not stopped, for the next routine.
    void reset();
    // Sleeps until deadline (CLOCK_MONOTONIC) or a stop; true when the
    // whole pause passed.
    bool pauseUntil(const timespec& deadline);

private:
    std::atomic<bool> requested_{false};
    int pipe_[2] = {-1, -1};
};

struct RoutineOutcome {
    enum class Kind { Done, Failed, Stopped } kind = Kind::Done;
    int stepsDone = 0;        // whole steps
    int steps = 0;            // of the routine
    IrResult failure;         // for Failed: the transmission that failed
    IrResult last;            // the last transmission, whatever it became
    std::int64_t elapsedUs = 0;
    // Stopped between the repeats of a step: how many of them went out.
    int repeatsSent = 0;
    int repeats = 0;
};

// How far a stopped routine got, in the words every program uses:
// "stopped after 1 of 4 steps", or, between the repeats of a step,
// "stopped in step 1 of 1, after 13 of 20 transmissions".
std::string routineStoppedText(const RoutineOutcome& outcome);

// Told as each step begins: its index (from 0), the step, and how far into
// the routine it starts.
using RoutineStepStarted = std::function<void(int index, const RoutineStep& step, std::int64_t startUs)>;

// Runs routine with base's device and waits; a step's own delay, else
// base.delayMs. Its transmissions are one run (base.run's, when it names
// one). Each transmission takes the device for itself alone, so a
// long routine makes no other program wait past its bound. A pause runs
// from the end of the previous transmission (its last frame) to the start
// of the next, on the same monotonic deadlines as the frames, so the gap at
// the receiver is the pause plus the next delay and the whole takes the sum
// of its parts. The first step counts from base.start when that is a
// moment just past, else from now.
RoutineOutcome runRoutine(const Routine& routine, const IrSettings& base, RoutineStop& stop,
                          const RoutineStepStarted& started = {});

#endif
