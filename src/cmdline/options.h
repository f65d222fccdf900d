#ifndef MIBBET_CMDLINE_OPTIONS_H
#define MIBBET_CMDLINE_OPTIONS_H

#include "text/words.h"

#include <string>
#include <string_view>

#include <getopt.h>

// What getopt_long just refused (it returned result, ':' or '?'), named as
// the user wrote it: an unknown or ambiguous long option, a long option
// given a value it does not take, a short option, or a missing value.
// table is the option table getopt_long was given.
std::string refusedOptionText(char* const argv[], int result, const option* table);

// Why typed is no delay, in the same words for every program's --delay.
std::string delayErrorText(const char* typed);

#endif
