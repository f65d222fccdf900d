#include "ir/failure_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <grp.h>
#include <sys/stat.h>

namespace {

std::string groupName(gid_t gid)
{
    if (const group* entry = getgrgid(gid))
        return entry->gr_name;
    return std::to_string(gid);
}

bool isFifo(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

std::string framesSoFar(const IrResult& result)
{
    return "write failed after " + std::to_string(result.framesWritten) + " of " + std::to_string(kIrFramesPerSend)
           + " frames: ";
}

} // namespace

std::string irPathTooLongText()
{
    return "device path is longer than " + std::to_string(kIrDevicePathSize - 1) + " characters";
}

std::string irPrintable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// New users meet this first: serial nodes belong to a group, and the fix
// is membership of it.
std::string irPermissionHint(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    const std::string group = irPrintable(groupName(st.st_gid));
    if ((st.st_mode & S_IWGRP) == 0) {
        return "the device belongs to group '" + group
               + "', which may not write to it either, so membership of that group would not help";
    }
    return "the device belongs to group '" + group + "'; the usual fix is membership of it: sudo usermod -aG " + group
           + " \"$USER\", then log in again";
}

std::string irFailureText(std::string_view device, const IrResult& result)
{
    const std::string path(device);
    const std::string shown = irPrintable(device);
    const std::string reason = std::strerror(result.error);
    switch (result.step) {
    case IrStep::Done:
        return {};
    case IrStep::BadCode:
        return "command code out of range";
    case IrStep::PathTooLong:
        return irPathTooLongText();
    case IrStep::Access:
    case IrStep::Open:
        if (result.error == EACCES) {
            const std::string hint = irPermissionHint(path);
            return shown + ": " + reason + (hint.empty() ? "" : " (" + hint + ")");
        }
        if (result.error == ENXIO && isFifo(path))
            return shown + ": " + reason + " (it is a FIFO and nothing is reading it)";
        return shown + ": " + reason;
    case IrStep::Busy:
        return shown + ": device is busy: another program is sending to it";
    case IrStep::Write:
        return shown + ": " + framesSoFar(result) + reason;
    case IrStep::Stalled:
        return shown + ": " + framesSoFar(result) + "device is not taking data";
    }
    return shown + ": " + reason;
}
