/*
 * Builds the sender's messages as strings and leaves the printing to the caller. The listing and
 * the dry run both take their bytes from irFrames and render them through frameHex, so a frame
 * looks the same in either. A code is used directly as an index into that table, so whoever asks
 * for a dry run must pass one from 0 to kIrCommandCount - 1; nothing here checks it.
 */
#include "send/report.h"

#include "cmdline/options.h"
#include "cmdline/program.h"
#include "ir/commands.h"
#include "ir/defaults.h"
#include "text/printable.h"

#include <cstdio>

namespace {

// Puts the number first and the name, if there is one, in brackets: "code 9 (dance)", or just
// "code 9" for a code without a name.
std::string codeLabel(int code)
{
    const std::string_view name = irCommandName(code);
    std::string label = "code " + std::to_string(code);
    if (!name.empty())
        label += " (" + std::string(name) + ")";
    return label;
}

} // namespace

std::string frameHex(const IrFrame& frame)
{
    std::string text;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // Four chars are exactly enough: the separating blank, two hex digits and the terminating
        // NUL. The first byte gets no blank, so the text neither starts nor ends with one.
        char byte[4];
        std::snprintf(byte, sizeof byte, "%s%02X", i == 0 ? "" : " ", frame[i]);
        text += byte;
    }
    return text;
}

std::string helpText()
{
    // Converted to std::string up front because the text below is joined with +, which needs a
    // std::string on one side; two bare literals can only be joined by standing next to each
    // other.
    const std::string defaultDelay = std::to_string(kIrDefaultDelayMs);
    const std::string frames = std::to_string(kIrFramesPerSend);
    return "Usage: mibbet-send [OPTION]... COMMAND...\n"
           "       mibbet-send [OPTION]... -\n"
           "       mibbet-send --ports | --list | --check-routines\n"
           "Send infrared commands through a serial infrared port.\n"
           "\n"
           "Each COMMAND is one transmission: the command's 12-byte frame written\n"
           + frames
           + " times at 9600 baud 8N2, with a pause before each frame. A COMMAND\n"
             "is a name (" + irCommandNamesText() + "; any letter case),\n"
             "a command code from 0 to 15, or the name of a routine from the routine\n"
             "file. Commands are sent in the order given. Ctrl-C during a routine\n"
             "lets the transmission in progress finish and stops it there.\n"
             "A single '-' reads commands from standard input instead, separated by\n"
             "white space, and sends each as soon as its line has arrived.\n"
             "\n"
             "  -d, --device=PATH  serial device to write to (default "
           + std::string(kIrDefaultDevice) + ")\n" + "  -t, --delay=MS     pause before each frame, " + irDelayRangeText() + " ms"
           + " (default " + defaultDelay
           + ")\n"
             "  -w, --wait=SECONDS how long to wait for another program sending to the\n"
             "                     same device (default "
           + std::to_string(kDefaultWaitSeconds)
           + "; 0 fails at once)\n"
             "  -r, --routines=FILE  the routines to take (default: the first of\n"
             "                     $XDG_CONFIG_HOME/mibbet/routines.toml and\n"
             "                     /etc/mibbet/routines.toml that exists)\n"
             "      --check-routines  check the routine file and print its routines\n"
             "  -v, --verbose      after each transmission, say what went out\n"
             "  -n, --dry-run      open nothing; print each frame and its timing\n"
             "  -l, --list         print every command code, its name and its frame,\n"
             "                     then the routines\n"
             "  -p, --ports        list this machine's serial ports\n"
             "  -h, --help         print this help and exit\n"
             "  -V, --version      print the version and exit\n"
             "\n"
             "Exit status:\n"
             " 0  every transmission succeeded\n"
             " 1  a transmission failed; from the command line, the commands after it\n"
             "    were not sent\n"
             " 2  usage error or a bad routine file (nothing was opened), or a bad word\n"
             "    on standard input\n"
             " 130, 143  a routine stopped by SIGINT or SIGTERM\n"
             "\n"
             "Writing to a serial device needs write access to it, usually through\n"
             "membership of the group that owns it (often 'dialout').\n";
}

std::string versionText()
{
    return versionLine();
}

std::string listText()
{
    std::string text;
    for (int code = 0; code < kIrCommandCount; ++code) {
        // A 12-byte frame takes 35 characters in hex (24 digits and 11 blanks), so a line with a
        // name of up to six letters is 48 characters long and fits. Longer frames would be cut off
        // by snprintf, losing the newline too.
        char line[80];
        const std::string_view name = irCommandName(code);
        // The name is copied into a std::string because %s needs a terminating NUL, which a
        // string_view does not promise. The temporary lives until the snprintf call is over.
        std::snprintf(line, sizeof line, "%2d  %-6s  %s\n", code, name.empty() ? "-" : std::string(name).c_str(),
                      frameHex(irFrames[static_cast<std::size_t>(code)]).c_str());
        text += line;
    }
    return text;
}

std::string dryRunText(int code, int delayMs)
{
    // The total is the pauses alone, frames times delay: 12 frames at 70 ms give 840 ms.
    return codeLabel(code) + ": " + frameHex(irFrames[static_cast<std::size_t>(code)]) + " x "
           + std::to_string(kIrFramesPerSend) + ", " + std::to_string(delayMs) + " ms before each frame, "
           + std::to_string(kIrFramesPerSend * delayMs) + " ms in all\n";
}

std::string sentText(std::string_view device, int code, const IrResult& result)
{
    // Adding 500 before the division rounds to the nearest millisecond: 842500 us prints as 843,
    // 842499 as 842. Unlike the dry-run text, this one ends without a newline.
    return "sent " + irCommandLabel(code) + " to " + printable(device) + ": " + std::to_string(result.framesWritten)
           + " frames in " + std::to_string((result.elapsedUs + 500) / 1000) + " ms"
           + (result.realTime ? " at real-time priority" : " at normal priority (no real-time priority allowed)");
}
