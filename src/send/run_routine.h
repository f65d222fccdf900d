#ifndef MIBBET_SEND_RUN_ROUTINE_H
#define MIBBET_SEND_RUN_ROUTINE_H

#include "ir/transmit.h"
#include "routines/routine.h"

// A routine as the sender runs it: with -v a line as each step begins;
// SIGINT or SIGTERM let the transmission in progress finish, end a pause at
// once and skip the rest. The exit status: 0, kExitFailed when a
// transmission failed (its reason printed), or 128 + the signal (130, 143)
// when stopped ("stopped after N of M steps" printed).
int runSenderRoutine(const Routine& routine, const IrSettings& settings, bool verbose);

#endif
