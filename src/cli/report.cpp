/*
 * Builds the sender's texts as strings and leaves the printing to the caller. The list and the dry
 * run look frames up by command code and share one hex formatter, while a failure is worded by the
 * step at which the transmission stopped. Denied access also brings in a look at the device's
 * group, so that one text depends on the file system and the group database. Codes index the frame
 * table without a check here, so a request must hold only codes that were already checked.
 */
#include "cli/report.h"

#include "ir/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <grp.h>
#include <sys/stat.h>

namespace {

// A code without a name gives the number alone, such as "code 9", with no empty brackets.
std::string codeLabel(int code)
{
    const std::string_view name = irCommandName(code);
    std::string label = "code " + std::to_string(code);
    if (!name.empty())
        label += " (" + std::string(name) + ")";
    return label;
}

std::string groupName(gid_t gid)
{
    // A null entry covers both an unknown group and a failed lookup, and the number then stands in
    // for the name. The entry is in storage that later lookups may overwrite, so the name is
    // returned as a copy.
    if (const group* entry = getgrgid(gid))
        return entry->gr_name;
    return std::to_string(gid);
}

// New users meet this first: serial nodes belong to a group, and the fix
// is membership of it.
std::string permissionHint(const std::string& device)
{
    struct stat st;
    // stat follows symbolic links, so the group is that of the device node itself. When it fails
    // the hint is dropped and the plain error stands alone.
    if (stat(device.c_str(), &st) != 0)
        return {};
    const std::string group = groupName(st.st_gid);
    if ((st.st_mode & S_IWGRP) == 0) {
        return " (the device belongs to group '" + group
               + "', which may not write to it either, so membership of that group would not help)";
    }
    return " (the device belongs to group '" + group + "'; the usual fix is membership of it: sudo usermod -aG "
           + group + " \"$USER\", then log in again)";
}

} // namespace

std::string frameHex(const IrFrame& frame)
{
    std::string text;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // Room for a space, two hex digits and the ending null. A byte 0x0A gives "0A" in first
        // place and " 0A" after that, so the text has no leading blank.
        char byte[4];
        std::snprintf(byte, sizeof byte, "%s%02X", i == 0 ? "" : " ", frame[i]);
        text += byte;
    }
    return text;
}

std::string helpText()
{
    // The delay range, the defaults and the frame count are written out here as plain text, so a
    // change to the constants must be repeated by hand.
    return "Usage: mibbet-send [OPTION]... COMMAND...\n"
           "Send infrared commands through a serial infrared port.\n"
           "\n"
           "Each COMMAND is one transmission: the command's 12-byte frame written\n"
           "twelve times at 9600 baud 8N2, with a pause before each frame. A COMMAND\n"
           "is a name (name, sing, party, sleep, dance, sneeze; any letter case) or\n"
           "a command code from 0 to 15. Commands are sent in the order given.\n"
           "\n"
           "  -d, --device=PATH  serial device to write to (default /dev/ttyS2)\n"
           "  -t, --delay=MS     pause before each frame, 40 to 300 ms (default 70)\n"
           "  -n, --dry-run      open nothing; print each frame and its timing\n"
           "  -l, --list         print every command code, its name and its frame\n"
           "  -h, --help         print this help and exit\n"
           "  -V, --version      print the version and exit\n"
           "\n"
           "Exit status:\n"
           " 0  every transmission succeeded\n"
           " 1  a transmission failed; the commands after it were not sent\n"
           " 2  usage error; nothing was opened\n"
           "\n"
           "Writing to a serial device needs write access to it, usually through\n"
           "membership of the group that owns it (often 'dialout').\n";
}

std::string versionText()
{
    return std::string("mibbet-send ") + MIBBET_VERSION + "\n";
}

std::string listText()
{
    std::string text;
    for (int code = 0; code < kIrCommandCount; ++code) {
        char line[80];
        const std::string_view name = irCommandName(code);
        std::snprintf(line, sizeof line, "%2d  %-6s  %s\n", code, name.empty() ? "-" : std::string(name).c_str(),
                      frameHex(irFrames[static_cast<std::size_t>(code)]).c_str());
        text += line;
    }
    return text;
}

std::string dryRunText(const SendRequest& request)
{
    std::string text;
    for (const int code : request.codes) {
        // The total is the sum of the pauses: 12 frames at 70 ms give 840 ms.
        text += codeLabel(code) + ": " + frameHex(irFrames[static_cast<std::size_t>(code)]) + " x "
                + std::to_string(kIrFramesPerSend) + ", " + std::to_string(request.delayMs)
                + " ms before each frame, " + std::to_string(kIrFramesPerSend * request.delayMs) + " ms in all\n";
    }
    return text;
}

std::string failureText(const std::string& device, const IrResult& result)
{
    // Copied at once, because later library calls, such as those behind the permission hint, may
    // reuse strerror's buffer.
    const std::string reason = std::strerror(result.error);
    switch (result.step) {
    case IrStep::Done:
        return {};
    case IrStep::BadCode:
        return "command code out of range";
    case IrStep::PathTooLong:
        return "device path is too long";
    case IrStep::Access:
    case IrStep::Open:
        // Only EACCES gets the group hint; for other errors, such as a missing device, group
        // membership is beside the point.
        if (result.error == EACCES)
            return device + ": " + reason + permissionHint(device);
        return device + ": " + reason;
    case IrStep::Write:
        return device + ": write failed after " + std::to_string(result.framesWritten) + " of "
               + std::to_string(kIrFramesPerSend) + " frames: " + reason;
    }
    // Reached only by a step value that no case names; the switch has no default, so compilers can
    // warn when a new step is left out.
    return device + ": " + reason;
}
