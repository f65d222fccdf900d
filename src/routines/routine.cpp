/*
 * Works out how long routines take and puts durations and steps into words. Lengths are summed as
 * whole microseconds and the text is made with integer arithmetic, so no rounding creeps in.
 */
#include "routines/routine.h"

#include "ir/commands.h"
#include "ir/defaults.h"

#include <cstdio>

std::chrono::microseconds stepLength(const RoutineStep& step, int defaultDelayMs)
{
    if (step.kind == RoutineStep::Kind::Pause)
        return step.pause;
    const int delay = step.delayMs.value_or(defaultDelayMs);
    // Widened to 64 bits before multiplying, so large values cannot overflow an int. Two
    // transmissions of twelve frames at 150 ms make 3600 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(step.times) * kIrFramesPerSend * delay);
}

std::chrono::microseconds routineLength(const Routine& routine, int defaultDelayMs)
{
    std::chrono::microseconds length{0};
    for (const RoutineStep& step : routine.steps)
        length += stepLength(step, defaultDelayMs);
    return length;
}

namespace {

// value with up to decimals places, no trailing zeros: 999.5, 2, 1.25.
std::string decimal(std::int64_t value, std::int64_t scale, int decimals)
{
    std::string text = std::to_string(value / scale);
    std::int64_t rest = value % scale;
    if (rest == 0)
        return text;
    char fraction[24];
    // The remainder is padded to its full width, or its leading zeros would be lost: 2050000 us
    // leaves 50000, printed as "050000" and trimmed to "05", giving "2.05 s". So scale must be ten
    // to the power of decimals.
    std::snprintf(fraction, sizeof fraction, "%0*lld", decimals, static_cast<long long>(rest));
    std::string digits = fraction;
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    return text + "." + digits;
}

} // namespace

std::string durationText(std::chrono::microseconds length)
{
    const std::int64_t us = length.count();
    if (us < 1000000)
        return decimal(us, 1000, 3) + " ms";
    if (us < 60000000)
        return decimal(us, 1000000, 6) + " s";
    // 90000000 us gives "1 min 30 s"; a whole minute still shows "0 s".
    return std::to_string(us / 60000000) + " min " + decimal(us % 60000000, 1000000, 6) + " s";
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
