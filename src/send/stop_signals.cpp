/*
 * Passes SIGINT and SIGTERM on to a RoutineStop through file-level variables, since a signal
 * handler is given no object; the constructor installs the handler and the destructor restores the
 * earlier ones.
 */
#include "send/stop_signals.h"

namespace {

RoutineStop* activeStop = nullptr;
volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int signal)
{
    stopSignal = signal;
    if (activeStop != nullptr)
        activeStop->request(); // sets a flag and writes a byte: safe here
}

} // namespace

StopSignals::StopSignals()
{
    // Set before the handlers are installed, so that a signal arriving at once finds its target.
    activeStop = &stop_;
    stopSignal = 0;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked read returns
    sigaction(SIGINT, &action, &previousInt_);
    sigaction(SIGTERM, &action, &previousTerm_);
}

StopSignals::~StopSignals()
{
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
    activeStop = nullptr;
}

int StopSignals::exitStatus() const
{
    return 128 + (stopSignal != 0 ? static_cast<int>(stopSignal) : SIGINT);
}
