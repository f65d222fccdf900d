#ifndef MIBBET_SEND_SEND_OPTIONS_H
#define MIBBET_SEND_SEND_OPTIONS_H

#include <getopt.h>

// The sender's options, for getopt_long and for the messages about them.

// The leading ':' makes a missing value come back as ':' rather than '?'.
inline constexpr const char* kSendShortOptions = ":d:t:w:r:nvlphV";

inline constexpr option kSendLongOptions[] = {
    {"device", required_argument, nullptr, 'd'},
    {"delay", required_argument, nullptr, 't'},
    {"wait", required_argument, nullptr, 'w'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"verbose", no_argument, nullptr, 'v'},
    {"list", no_argument, nullptr, 'l'},
    {"ports", no_argument, nullptr, 'p'},
    {"routines", required_argument, nullptr, 'r'},
    {"check-routines", no_argument, nullptr, 'C'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

#endif
