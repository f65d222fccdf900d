#ifndef MIBBET_SEND_ARGUMENTS_H
#define MIBBET_SEND_ARGUMENTS_H

#include "cmdline/program.h"
#include "ir/defaults.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SendAction { Send, DryRun, List, Ports, CheckRoutines, Help, Version };

// One COMMAND: a code, or the name of a routine (looked up once the
// routine file is read).
struct SendItem {
    int code = -1;
    std::string routine; // not empty: a routine

    bool operator==(const SendItem& other) const { return code == other.code && routine == other.routine; }
};

inline constexpr int kDefaultWaitSeconds = kIrDefaultLockWaitMs / 1000;

struct SendRequest {
    SendAction action = SendAction::Send;
    std::string device;
    int delayMs = 0;
    int waitSeconds = kDefaultWaitSeconds;
    bool verbose = false;
    bool fromStdin = false;  // "-" as the only COMMAND
    std::vector<SendItem> items; // a transmission or a routine each, in order
    std::optional<std::string> routinesFile; // --routines
};

using ParsedArguments = ParsedOptions<SendRequest>;

// Why word is no command, for a message; word is shown as typed.
std::string commandWordError(std::string_view word);

// Parses the whole command line. Opens nothing and prints nothing; a word
// that may name a routine is taken as one, to be looked up later.
ParsedArguments parseArguments(int argc, char* argv[]);

#endif
