/*
 * Writes one-line messages to standard error after a stored program name, and reports a failed
 * standard output the same way.
 */
#include "cmdline/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* programName = "mibbet";

} // namespace

void setMessageProgram(const char* name)
{
    // Only the pointer is kept, so the name must outlive every later message, as a string literal
    // does.
    programName = name;
}

void printMessage(std::string_view text)
{
    const std::string line = std::string(programName) + ": " + std::string(text) + "\n";
    std::fputs(line.c_str(), stderr);
}

bool finishStandardOutput()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        printMessage(std::string("standard output: ") + std::strerror(errno));
        return false;
    }
    return true;
}
