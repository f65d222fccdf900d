#ifndef MIBBET_CMDLINE_MESSAGES_H
#define MIBBET_CMDLINE_MESSAGES_H

#include <string_view>

// One line on standard error, after the program's name: "mibbet-send: text".
// The name is set once, at the start of main.
void setMessageProgram(const char* name);
void printMessage(std::string_view text);

// Flushes standard output; a full disk or a closed pipe there is a failure
// (reported as one), not a success. True when everything was written.
bool finishStandardOutput();

#endif
