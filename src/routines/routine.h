#ifndef MIBBET_ROUTINES_ROUTINE_H
#define MIBBET_ROUTINES_ROUTINE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A routine: a named sequence of commands and pauses, with the routines it
// names already put in their place.

inline constexpr int kMaxRoutineSteps = 100;
inline constexpr int kMaxRepeats = 20;
inline constexpr std::chrono::microseconds kMinPause{1000};
inline constexpr std::chrono::microseconds kMaxPause{10LL * 60 * 1000 * 1000};

struct RoutineStep {
    enum class Kind { Send, Pause } kind = Kind::Send;
    int code = 0;                     // Send: the command
    int times = 1;                    // Send: whole transmissions, one after another
    std::optional<int> delayMs;       // Send: the routine's own delay; none: the caller's
    std::chrono::microseconds pause{}; // Pause: how long
};

struct Routine {
    std::string name;
    std::vector<RoutineStep> steps; // 1 to kMaxRoutineSteps
};

// The routines of a file, by name.
using RoutineBook = std::map<std::string, Routine>;

// How long a routine takes with defaultDelayMs where it sets none: its
// transmissions (twelve delays each) and its pauses.
std::chrono::microseconds routineLength(const Routine& routine, int defaultDelayMs);

// How long one step takes.
std::chrono::microseconds stepLength(const RoutineStep& step, int defaultDelayMs);

// "dance (9) x2 at 150 ms", "pause 2 s": a step as the listings show it.
std::string stepText(const RoutineStep& step);

// A duration as a person reads it: "500 ms", "2 s", "1.5 s", "1 min 30 s".
std::string durationText(std::chrono::microseconds length);

#endif
