#include "routines/runner.h"

#include "ir/deadline.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

RoutineStop::RoutineStop()
{
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    // Never in the place of a standard stream a program was started
    // without (a closed standard input would read the pipe).
    for (int& fd : pipe_) {
        if (fd > 2)
            continue;
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
}

RoutineStop::~RoutineStop()
{
    for (const int fd : pipe_) {
        if (fd >= 0)
            close(fd);
    }
}

void RoutineStop::request()
{
    requested_.store(true);
    const char wake = 1;
    if (pipe_[1] >= 0)
        (void)!write(pipe_[1], &wake, 1);
}

void RoutineStop::reset()
{
    char drain[64];
    while (pipe_[0] >= 0 && read(pipe_[0], drain, sizeof drain) > 0) {
    }
    requested_.store(false);
}

bool RoutineStop::pauseUntil(const timespec& deadline)
{
    for (;;) {
        if (requested())
            return false;
        const std::int64_t left = irNsBetween(irNow(), deadline);
        if (left <= 0)
            return true;
        const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        pollfd p{pipe_[0], POLLIN, 0};
        // ppoll, not poll: its timeout has nanoseconds, so a pause is as
        // exact as the frames' pauses.
        const int ready = ppoll(&p, pipe_[0] >= 0 ? 1 : 0, &wait, nullptr);
        if (ready < 0 && errno != EINTR)
            return !requested(); // cannot wait: the pause is skipped, not the routine
    }
}

std::string routineStoppedText(const RoutineOutcome& outcome)
{
    if (outcome.repeats > 0)
        return "stopped in step " + std::to_string(outcome.stepsDone + 1) + " of " + std::to_string(outcome.steps)
               + ", after " + std::to_string(outcome.repeatsSent) + " of " + std::to_string(outcome.repeats)
               + " transmissions";
    return "stopped after " + std::to_string(outcome.stepsDone) + " of " + std::to_string(outcome.steps) + " steps";
}

RoutineOutcome runRoutine(const Routine& routine, const IrSettings& base, RoutineStop& stop,
                          const RoutineStepStarted& started)
{
    IrRun ownRun;
    RoutineOutcome outcome;
    outcome.steps = static_cast<int>(routine.steps.size());
    // From the moment given, a moment just past (when a job was asked
    // for), so that the pause before the first frame runs meanwhile.
    const timespec now = irNow();
    const timespec begin = base.start && irNsBetween(*base.start, now) >= 0 ? *base.start : now;
    timespec next = begin; // where the next transmission or pause starts
    for (const RoutineStep& step : routine.steps) {
        if (stop.requested()) {
            outcome.kind = RoutineOutcome::Kind::Stopped;
            break;
        }
        if (started)
            started(outcome.stepsDone, step, irNsBetween(begin, next) / 1000);
        if (step.kind == RoutineStep::Kind::Pause) {
            const timespec end = irAddNs(next, step.pause.count() * 1000);
            if (!stop.pauseUntil(end)) {
                outcome.kind = RoutineOutcome::Kind::Stopped;
                break;
            }
            next = end;
        } else {
            IrSettings settings = base;
            settings.delayMs = step.delayMs.value_or(base.delayMs);
            if (settings.run == nullptr)
                settings.run = &ownRun;
            settings.stop = stop.flag();
            int sent = 0;
            bool failed = false;
            while (sent < step.times && !failed && !(sent > 0 && stop.requested())) {
                settings.start = next;
                const IrResult result = irTransmit(settings, step.code);
                if (result.step == IrStep::Cancelled)
                    break; // stopped before it went out
                outcome.last = result;
                failed = !result.ok();
                if (failed) {
                    outcome.kind = RoutineOutcome::Kind::Failed;
                    outcome.failure = result;
                } else {
                    ++sent;
                }
                next = result.finishedAt;
            }
            if (failed)
                break;
            if (sent < step.times) {
                // Stopped between the repeats of a step: not a whole step.
                outcome.kind = RoutineOutcome::Kind::Stopped;
                if (sent > 0) {
                    outcome.repeatsSent = sent;
                    outcome.repeats = step.times;
                }
                break;
            }
        }
        ++outcome.stepsDone;
    }
    outcome.elapsedUs = irNsBetween(begin, next) / 1000;
    return outcome;
}
