#include "routines/routine.h"

#include "ir/commands.h"
#include "ir/defaults.h"

#include <cstdio>

std::chrono::microseconds stepLength(const RoutineStep& step, int defaultDelayMs)
{
    if (step.kind == RoutineStep::Kind::Pause)
        return step.pause;
    const int delay = step.delayMs.value_or(defaultDelayMs);
    return std::chrono::milliseconds(static_cast<std::int64_t>(step.times) * kIrFramesPerSend * delay);
}

std::chrono::microseconds routineLength(const Routine& routine, int defaultDelayMs)
{
    std::chrono::microseconds length{0};
    for (const RoutineStep& step : routine.steps)
        length += stepLength(step, defaultDelayMs);
    return length;
}

std::string durationText(std::chrono::microseconds length)
{
    const std::int64_t us = length.count();
    char text[64];
    if (us < 1000000) {
        if (us % 1000 == 0)
            std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(us / 1000));
        else
            std::snprintf(text, sizeof text, "%.3g ms", static_cast<double>(us) / 1000.0);
    } else if (us < 60000000) {
        std::snprintf(text, sizeof text, "%.4g s", static_cast<double>(us) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%lld min %.4g s", static_cast<long long>(us / 60000000),
                      static_cast<double>(us % 60000000) / 1e6);
    }
    return text;
}

std::string stepText(const RoutineStep& step)
{
    if (step.kind == RoutineStep::Kind::Pause)
        return "pause " + durationText(step.pause);
    std::string text = irCommandLabel(step.code);
    if (step.times > 1)
        text += " x" + std::to_string(step.times);
    if (step.delayMs)
        text += " at " + std::to_string(*step.delayMs) + " ms";
    return text;
}
