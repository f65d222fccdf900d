#ifndef MIBBET_SEND_REPORT_H
#define MIBBET_SEND_REPORT_H

#include "send/arguments.h"
#include "ir/frames.h"
#include "ir/transmitter.h"

#include <string>
#include <string_view>

// Everything the sender prints, as text, so that it can be checked without
// running a process.

std::string frameHex(const IrFrame& frame);
std::string helpText();
std::string versionText();
std::string listText();
std::string dryRunText(int code, int delayMs);

// "sent dance (9) to /dev/ttyS2: 12 frames in 843 ms at real-time priority",
// for --verbose.
std::string sentText(std::string_view device, int code, const IrResult& result);

#endif
