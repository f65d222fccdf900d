#include "send/run_routine.h"

#include "cmdline/messages.h"
#include "cmdline/program.h"
#include "ir/failure_text.h"
#include "routines/runner.h"
#include "send/routine_text.h"

#include <csignal>

namespace {

RoutineStop* activeStop = nullptr;
volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int signal)
{
    stopSignal = signal;
    if (activeStop != nullptr)
        activeStop->request(); // sets a flag and writes a byte: safe here
}

// SIGINT and SIGTERM stop the routine while it runs, and act as before
// once it is over.
class StopSignals {
public:
    explicit StopSignals(RoutineStop& stop)
    {
        activeStop = &stop;
        stopSignal = 0;
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInt_);
        sigaction(SIGTERM, &action, &previousTerm_);
    }
    ~StopSignals()
    {
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGTERM, &previousTerm_, nullptr);
        activeStop = nullptr;
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

} // namespace

int runSenderRoutine(const Routine& routine, const IrSettings& settings, bool verbose)
{
    RoutineStop stop;
    RoutineOutcome outcome;
    {
        const StopSignals signals(stop);
        outcome = runRoutine(routine, settings, stop, [&](int index, const RoutineStep& step, std::int64_t startUs) {
            if (verbose)
                printMessage(routineStepText(routine, index, step, startUs));
        });
    }
    switch (outcome.kind) {
    case RoutineOutcome::Kind::Done:
        if (verbose)
            printMessage(routine.name + ": " + std::to_string(outcome.steps) + " steps in "
                         + durationText(std::chrono::microseconds(outcome.elapsedUs)));
        return kExitOk;
    case RoutineOutcome::Kind::Failed:
        printMessage(irFailureText(settings.device, outcome.failure));
        printMessage(routineStoppedText(routine, outcome.stepsDone));
        return kExitFailed;
    case RoutineOutcome::Kind::Stopped:
        break;
    }
    printMessage(routineStoppedText(routine, outcome.stepsDone));
    return 128 + (stopSignal != 0 ? static_cast<int>(stopSignal) : SIGINT);
}
