#ifndef MIBBET_ROUTINES_STEP_WORDS_H
#define MIBBET_ROUTINES_STEP_WORDS_H

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The words of one step as a routine file writes them.

struct CommandWord {
    int code;
    int times; // from " xN", 1 without it
};
struct PauseWord {
    std::chrono::microseconds length;
};
struct RoutineWord {
    std::string name;
};
struct BadWord {
    std::string expected; // what the step should have been
};
using StepWord = std::variant<CommandWord, PauseWord, RoutineWord, BadWord>;

// "dance", "9", "sing x2", "pause 500ms", "pause 1.5s", or a routine's name.
StepWord parseStepWord(std::string_view word);

// Lower-case letters, digits and '-', and neither a command nor a number
// nor "pause", so that a word means one thing only.
bool isRoutineName(std::string_view name);

// Why name cannot be a routine's name.
std::string routineNameError(std::string_view name);

#endif
