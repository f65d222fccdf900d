#ifndef MIBBET_CLI_ARGUMENTS_H
#define MIBBET_CLI_ARGUMENTS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SendAction { Send, DryRun, List, Help, Version };

inline constexpr int kMinDelayMs = 40;
inline constexpr int kMaxDelayMs = 300;

struct SendRequest {
    SendAction action = SendAction::Send;
    std::string device;
    int delayMs = 0;
    std::vector<int> codes;          // one transmission each, in order
    std::vector<std::string> words;  // the COMMAND words as given
};

struct ParsedArguments {
    std::optional<SendRequest> request; // empty on a usage error
    std::string error;                  // why, without program name
};

// A button name in any letter case, or a code 0-15 in decimal digits.
std::optional<int> parseCommandWord(std::string_view word);

// Parses the whole command line. Opens nothing and prints nothing.
ParsedArguments parseArguments(int argc, char* argv[]);

#endif
