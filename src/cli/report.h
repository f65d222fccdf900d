#ifndef MIBBET_CLI_REPORT_H
#define MIBBET_CLI_REPORT_H

#include "cli/arguments.h"
#include "ir/frames.h"
#include "ir/transmitter.h"

#include <string>

// Everything the sender prints, as text, so that it can be checked without
// running a process.

std::string frameHex(const IrFrame& frame);
std::string helpText();
std::string versionText();
std::string listText();
std::string dryRunText(const SendRequest& request);

// One line, without the program name: why sending to device failed.
std::string failureText(const std::string& device, const IrResult& result);

#endif
