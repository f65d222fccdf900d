#ifndef MIBBET_CLI_OPTIONS_H
#define MIBBET_CLI_OPTIONS_H

#include <string>

#include <getopt.h>

// The sender's options, for getopt_long and for the messages about them.

// The leading ':' makes a missing value come back as ':' rather than '?'.
inline constexpr const char* kSendShortOptions = ":d:t:w:nvlphV";

// The longest wait whose milliseconds still fit an int.
inline constexpr int kMaxWaitSeconds = 2147483;

inline constexpr option kSendLongOptions[] = {
    {"device", required_argument, nullptr, 'd'},
    {"delay", required_argument, nullptr, 't'},
    {"wait", required_argument, nullptr, 'w'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"verbose", no_argument, nullptr, 'v'},
    {"list", no_argument, nullptr, 'l'},
    {"ports", no_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// What getopt_long just refused (it returned result, ':' or '?'), named as
// the user wrote it: an unknown or ambiguous long option, a long option
// given a value it does not take, a short option, or a missing value.
// table is the option table getopt_long was given.
std::string refusedOptionText(char* const argv[], int result, const option* table = kSendLongOptions);

// Why typed is no delay, in the same words for every program's --delay.
std::string delayErrorText(const char* typed);

#endif
