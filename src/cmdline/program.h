#ifndef MIBBET_CMDLINE_PROGRAM_H
#define MIBBET_CMDLINE_PROGRAM_H

#include <optional>
#include <string>

// What every program's main() and option parser share.

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What an option parser gives main(): the request, or the usage error.
template <typename Request>
struct ParsedOptions {
    std::optional<Request> request; // empty on a usage error
    std::string error;              // why, without the program's name
};

template <typename Request>
ParsedOptions<Request> usageError(std::string message)
{
    return ParsedOptions<Request>{std::nullopt, std::move(message)};
}

// Readies getopt_long for a whole new pass over argv, with our own one-line
// messages instead of its diagnostics.
void startOptionParsing();

// Why value cannot be a --device, or none when it can.
std::optional<std::string> deviceOptionError(const char* value);

// The name that messages start with ("mibbet-send: ..."), set first thing.
void startProgram(const char* name);

// A usage error on standard error with the pointer to --help; kExitUsage.
int usageFailure(const std::string& error);

// text on standard output: kExitOk, or kExitFailed when it could not be
// written whole.
int printText(const std::string& text);

// "NAME VERSION", the line --version prints.
std::string versionLine();

#endif
