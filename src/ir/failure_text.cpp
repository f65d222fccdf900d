#include "ir/failure_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <grp.h>
#include <sys/stat.h>

namespace {

// getgrgid_r and strerror_r: a server makes these words on several threads
// at once, and the static buffers of the plain calls would mix them.
std::string groupName(gid_t gid)
{
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    while (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return found != nullptr ? std::string(found->gr_name) : std::to_string(gid);
}

// The length of the UTF-8 sequence that starts at text[i], or 0 when the
// bytes there are none (a stray continuation byte, an overlong form, a
// surrogate, past U+10FFFF, or cut short).
std::size_t utf8Length(std::string_view text, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (std::size_t k = i + 2; k < i + length; ++k) {
        if (at(k) < 0x80 || at(k) > 0xBF)
            return 0;
    }
    return length;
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

std::string irErrorText(int error)
{
    char buffer[256];
    // The GNU form returns the text, in buffer or a static string of its own.
    return strerror_r(error, buffer, sizeof buffer);
}

std::string irEmptyPathText()
{
    return "empty device path";
}

std::string irPathTooLongText()
{
    return "device path is longer than " + std::to_string(kIrDevicePathSize - 1) + " bytes";
}

std::string irPrintable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t sequence = byte >= 0x80 ? utf8Length(text, i) : 1;
        if (byte < 0x20 || byte == 0x7F || sequence == 0) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
            ++i;
        } else if (c == '\\') {
            out += "\\\\";
            ++i;
        } else {
            out.append(text.substr(i, sequence));
            i += sequence;
        }
    }
    return out;
}

// New users meet this first: serial nodes belong to a group, and the fix
// is membership of it.
std::string irPermissionHint(const std::string& path, bool forReading)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    const std::string group = irPrintable(groupName(st.st_gid));
    if ((st.st_mode & (forReading ? S_IRGRP : S_IWGRP)) == 0) {
        return "the device belongs to group '" + group + "', which may not " + (forReading ? "read" : "write to")
               + " it either, so membership of that group would not help";
    }
    return "the device belongs to group '" + group + "'; the usual fix is membership of it: sudo usermod -aG " + group
           + " \"$USER\", then log in again";
}

std::string irReadFailureText(std::string_view device, int error)
{
    if (device.empty())
        return irEmptyPathText();
    const std::string shown = irPrintable(device);
    const std::string reason = irErrorText(error);
    if (error == EACCES) {
        const std::string hint = irPermissionHint(std::string(device), true);
        return shown + ": " + reason + (hint.empty() ? "" : " (" + hint + ")");
    }
    return shown + ": " + reason;
}

std::string irFailureText(std::string_view device, const IrResult& result)
{
    if (device.empty() && (result.step == IrStep::Access || result.step == IrStep::Open))
        return irEmptyPathText();
    const std::string path(device);
    const std::string shown = irPrintable(device);
    const std::string reason = irErrorText(result.error);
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
    case IrStep::HoldsData:
        return shown + ": is a regular file that holds other data; not writing to it";
    case IrStep::Busy:
        return shown + ": device is busy: another program is sending to it";
    case IrStep::Lock:
        return shown + ": cannot lock the device: " + reason;
    case IrStep::Write:
        return shown + ": " + framesSoFar(result) + reason;
    case IrStep::Stalled:
        return shown + ": " + framesSoFar(result) + "device is not taking data";
    }
    return shown + ": " + reason;
}
