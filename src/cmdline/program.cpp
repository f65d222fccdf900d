#include "cmdline/program.h"

#include "cmdline/messages.h"
#include "ir/defaults.h"
#include "ir/failure_text.h"

#include <cstdio>

#include <getopt.h>

namespace {

std::string programName = "mibbet";

} // namespace

void startOptionParsing()
{
    opterr = 0; // our own messages, one line each
    optind = 0; // full restart, so that a parser can run more than once
}

std::optional<std::string> deviceOptionError(const char* value)
{
    if (*value == '\0')
        return irEmptyPathText();
    return std::nullopt;
}

void startProgram(const char* name)
{
    programName = name;
    setMessageProgram(name);
}

int usageFailure(const std::string& error)
{
    printMessage(error + " (try '" + programName + " --help')");
    return kExitUsage;
}

int printText(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    return finishStandardOutput() ? kExitOk : kExitFailed;
}

std::string versionLine()
{
    return programName + " " + MIBBET_VERSION + "\n";
}
