#ifndef MIBBET_SEND_RUN_ROUTINE_H
#define MIBBET_SEND_RUN_ROUTINE_H

#include "ir/send_frames.h"
#include "routines/routine.h"
#include "routines/runner.h"

// A routine as the sender runs it: with -v a line as each step begins; a
// stop lets the transmission in progress finish, ends a pause at once and
// skips the rest. The outcome, with the failed transmission's reason or how
// far a stopped routine got printed ("show: stopped after 1 of 4 steps").
RoutineOutcome runSenderRoutine(const Routine& routine, const IrSettings& settings, RoutineStop& stop, bool verbose);

#endif
