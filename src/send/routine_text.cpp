/*
 * Builds the sender's text about routines: a summary line for each, or a plan of one routine that
 * adds up the step lengths to tell when each step begins. The plan makes its lines with
 * routineStepText, the function that also serves the verbose output, so both read alike.
 */
#include "send/routine_text.h"

std::string routineListText(const RoutineBook& routines, int defaultDelayMs)
{
    std::string text;
    for (const auto& [name, routine] : routines) {
        text += name + "  " + std::to_string(routine.steps.size()) + (routine.steps.size() == 1 ? " step, " : " steps, ")
                + durationText(routineLength(routine, defaultDelayMs)) + ":";
        const char* separator = " ";
        for (const RoutineStep& step : routine.steps) {
            text += separator + stepText(step);
            separator = "; ";
        }
        text += "\n";
    }
    return text;
}

std::string routineStepText(const Routine& routine, int index, const RoutineStep& step, std::int64_t startUs)
{
    return routine.name + ": step " + std::to_string(index + 1) + " of " + std::to_string(routine.steps.size()) + " at "
           + durationText(std::chrono::microseconds(startUs)) + ": " + stepText(step);
}

std::string routinePlanText(const Routine& routine, int defaultDelayMs)
{
    std::string text;
    std::chrono::microseconds at{0};
    for (std::size_t i = 0; i < routine.steps.size(); ++i) {
        // A copy, so that the default delay can be filled in for the text without changing the
        // routine; a step with its own delay keeps it.
        RoutineStep step = routine.steps[i];
        if (step.kind == RoutineStep::Kind::Send && !step.delayMs)
            step.delayMs = defaultDelayMs;
        text += routineStepText(routine, static_cast<int>(i), step, at.count()) + "\n";
        at += stepLength(step, defaultDelayMs);
    }
    return text + routine.name + ": " + durationText(at) + " in all\n";
}
