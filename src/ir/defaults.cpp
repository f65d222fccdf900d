/*
 * Words the delay range from the constants that isIrDelayInRange checks.
 */
#include "ir/defaults.h"

std::string irDelayRangeText()
{
    return std::to_string(kIrMinDelayMs) + " to " + std::to_string(kIrMaxDelayMs);
}
