#ifndef MIBBET_SEND_ROUTINE_TEXT_H
#define MIBBET_SEND_ROUTINE_TEXT_H

#include "routines/routine.h"

#include <string>

// What the sender prints of routines.

// One line a routine, for --list and --check-routines: its name, how many
// steps it has, how long it takes, and the steps.
//   show  4 steps, 5.36 s: dance (9); pause 2 s; sing (6) x2; party (5)
std::string routineListText(const RoutineBook& routines, int defaultDelayMs);

// The plan of a routine for --dry-run: a line a step with the time it starts.
std::string routinePlanText(const Routine& routine, int defaultDelayMs);

// "show: step 2 of 4 at 840 ms: pause 2 s", for --verbose as the step begins.
std::string routineStepText(const Routine& routine, int index, const RoutineStep& step, std::int64_t startUs);

#endif
