/*
 * Runs one routine and prints what became of it: the runner calls back as each step begins, and
 * the outcome it returns picks the closing messages.
 */
#include "send/run_routine.h"

#include "cmdline/messages.h"
#include "ir/failure_text.h"
#include "send/routine_text.h"

RoutineOutcome runSenderRoutine(const Routine& routine, const IrSettings& settings, RoutineStop& stop, bool verbose)
{
    const RoutineOutcome outcome =
        runRoutine(routine, settings, stop, [&](int index, const RoutineStep& step, std::int64_t startUs) {
            if (verbose)
                printMessage(routineStepText(routine, index, step, startUs));
        });
    switch (outcome.kind) {
    case RoutineOutcome::Kind::Done:
        if (verbose)
            printMessage(routine.name + ": " + std::to_string(outcome.steps) + " steps in "
                         + durationText(std::chrono::microseconds(outcome.elapsedUs)));
        break;
    case RoutineOutcome::Kind::Failed:
        // A failure is told in two messages: first the device's reason with the hint for that
        // error, then how far the routine got. Both are printed without verbose too.
        printMessage(irFailureText(settings.device, outcome.failure)
                     + irMissingPortHint(settings.device, outcome.failure.error));
        printMessage(routine.name + ": " + routineStoppedText(outcome));
        break;
    case RoutineOutcome::Kind::Stopped:
        printMessage(routine.name + ": " + routineStoppedText(outcome));
        break;
    }
    return outcome;
}
