/*
 * Turns a failed transmission or read into one line for the user: the path, the system's reason
 * and, where the cause can be told, a hint at the remedy. irFailureText picks the wording by the
 * step that failed and then by errno; irReadFailureText does the same for listening, without
 * translation. The hints look at the file system when the text is built, not when the failure
 * happened, so they describe what is there now. Paths and group names pass through printable
 * before they are shown, while the raw path is kept for system calls and comparisons.
 */
#include "ir/failure_text.h"

#include "ir/defaults.h"
#include "text/group_name.h"
#include "text/printable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <initializer_list>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

// Marks a fragment for the translation tools where it is made; the words
// are looked up when the text is built, in the caller's language.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif

namespace {

// Must stay the same word as the context in each QT_TRANSLATE_NOOP below: the tools file the texts
// under that one, and said looks them up under this one.
constexpr const char* kIrTextContext = "IrFailure";

// A path under /tmp, or in a folder that holds a link to a pseudo-terminal,
// is most likely a link that socat (or the like) makes: one that is not
// there yet is one whose maker has not started, or has already gone.
bool looksLikeALinkToBe(const std::string& path)
{
    if (path.rfind("/tmp/", 0) == 0)
        return true;
    const std::size_t slash = path.rfind('/');
    // A bare "ttyIR" is looked for in ".", "/ttyIR" in "/", and "/run/ir/tty" in "/run/ir". The
    // root needs its own case, since cutting at slash 0 would leave an empty name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    int looked = 0;
    // A folder of links is small; a large one is not looked through.
    while (const dirent* entry = readdir(dir)) {
        // Each entry counts, links or not, "." and ".." included, so the 257th ends the search
        // with found still false.
        if (++looked > 256)
            break;
        // Some file systems do not report an entry's type. Those entries go on to readlink, which
        // fails for anything that is no link.
        if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
            continue;
        char target[64];
        const std::string link = folder + "/" + entry->d_name;
        // readlink adds no terminator, so the string is built from n. A target longer than the
        // buffer is cut, which does no harm: only its beginning is compared.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("/dev/pts/", 0) == 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool isFifo(const std::string& path)
{
    // stat follows symbolic links, so a link to a FIFO counts as one.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A fragment's words, looked up in the caller's language where it gave a
// way; %1, %2 ... stand for the values, in order.
std::string said(IrTranslator translate, const char* text, std::initializer_list<std::string> values = {})
{
    // Without a translator the English source text is used as it stands.
    std::string words = translate != nullptr ? translate(kIrTextContext, text) : std::string(text);
    int n = 1;
    for (const std::string& value : values) {
        const std::string mark = "%" + std::to_string(n++);
        // Every occurrence is filled, as the usermod hint needs: with group dialout, both its %1
        // become dialout. The search goes on behind the inserted value, so a value that contains
        // its own mark is not expanded again and the loop ends.
        for (std::size_t at = words.find(mark); at != std::string::npos; at = words.find(mark, at + value.size()))
            words.replace(at, mark.size(), value);
    }
    return words;
}

} // namespace

std::string irEmptyPathText(IrTranslator translate)
{
    return said(translate, QT_TRANSLATE_NOOP("IrFailure", "empty device path"));
}

std::string irPathTooLongText(IrTranslator translate)
{
    // The size counts the terminator, so the longest path that fits is one byte shorter.
    return said(translate, QT_TRANSLATE_NOOP("IrFailure", "device path is longer than %1 bytes"),
                {std::to_string(kIrDevicePathSize - 1)});
}

// New users meet this first: serial nodes belong to a group, and the fix
// is membership of it.
std::string irPermissionHint(const std::string& path, bool forReading, IrTranslator translate, bool knownPort)
{
    struct stat st;
    // An empty hint means nothing is known about the file; callers then leave out the parentheses
    // as well.
    if (stat(path.c_str(), &st) != 0)
        return {};
    const std::string group = printable(groupName(st.st_gid));
    // knownPort lets a caller that already knows it is a port get the device wording whatever stat
    // shows.
    const bool device = knownPort || S_ISCHR(st.st_mode);
    // Membership helps only when the group has the right itself. With mode 0640 the group may read
    // but not write, so reading gets the usermod advice and writing the advice to change the
    // permissions.
    if ((st.st_mode & (forReading ? S_IRGRP : S_IWGRP)) == 0) {
        if (!device)
            return forReading
                       ? said(translate,
                              QT_TRANSLATE_NOOP("IrFailure", "the file belongs to group '%1', which may not read it "
                                                             "either; its owner can allow it with chmod"),
                              {group})
                       : said(translate,
                              QT_TRANSLATE_NOOP("IrFailure", "the file belongs to group '%1', which may not write to "
                                                             "it either; its owner can allow it with chmod"),
                              {group});
        // Only root may: the device's group and mode come from udev.
        return forReading ? said(translate,
                                 QT_TRANSLATE_NOOP("IrFailure", "the device belongs to group '%1', which may not read it "
                                                                "either; a udev rule can give it to a group whose members "
                                                                "may, such as dialout"),
                                 {group})
                          : said(translate,
                                 QT_TRANSLATE_NOOP("IrFailure", "the device belongs to group '%1', which may not write to "
                                                                "it either; a udev rule can give it to a group whose "
                                                                "members may, such as dialout"),
                                 {group});
    }
    if (!device)
        return said(translate,
                    QT_TRANSLATE_NOOP("IrFailure", "the file belongs to group '%1'; the usual fix is membership of it: "
                                                   "sudo usermod -aG %1 \"$USER\", then log in again"),
                    {group});
    return said(translate,
                QT_TRANSLATE_NOOP("IrFailure", "the device belongs to group '%1'; the usual fix is membership of it: "
                                               "sudo usermod -aG %1 \"$USER\", then log in again"),
                {group});
}

std::string irMissingPortHint(std::string_view device, int error)
{
    // Only a missing node under /dev/ gets this hint. It brings its own leading blank and
    // parentheses, unlike irPermissionHint, so a caller can append it as it is, empty or not.
    if (error != ENOENT || device.rfind("/dev/", 0) != 0)
        return {};
    if (device == kIrDefaultDevice)
        return " (the default port; 'mibbet-send --ports' lists this machine's ports, and --device chooses one)";
    return " ('mibbet-send --ports' lists this machine's ports)";
}

std::string irReadFailureText(std::string_view device, int error)
{
    if (device.empty())
        return irEmptyPathText();
    const std::string shown = printable(device);
    const std::string reason = errnoText(error);
    if (error == EACCES) {
        // stat needs a terminated string, which a string_view does not promise, hence the copy.
        const std::string hint = irPermissionHint(std::string(device), true);
        return shown + ": " + reason + (hint.empty() ? "" : " (" + hint + ")");
    }
    return shown + ": " + reason;
}

std::string irFailureText(std::string_view device, const IrResult& result, IrTranslator translate)
{
    // An empty path is named only for the steps that would have used it; any other step, such as a
    // bad code, keeps its own message.
    if (device.empty() && (result.step == IrStep::Access || result.step == IrStep::Open))
        return irEmptyPathText(translate);
    const std::string path(device);
    const std::string shown = printable(device);
    const std::string reason = errnoText(result.error);
    const std::string frames = std::to_string(result.framesWritten);
    const std::string all = std::to_string(kIrFramesPerSend);
    switch (result.step) {
    case IrStep::Done:
        return {};
    case IrStep::BadCode:
        return said(translate, QT_TRANSLATE_NOOP("IrFailure", "command code out of range"));
    case IrStep::PathTooLong:
        return irPathTooLongText(translate);
    case IrStep::Access:
    case IrStep::Open:
        // The checks from here on run from the particular to the general: an errno that none of
        // them explains falls through to the path and reason alone.
        if (result.error == EACCES) {
            const std::string hint = irPermissionHint(path, false, translate);
            return shown + ": " + reason + (hint.empty() ? "" : " (" + hint + ")");
        }
        // The system's device policy, not the file's permissions: under a
        // systemd unit, a device its DeviceAllow= does not name.
        if (result.error == EPERM)
            return shown + ": " + reason + " ("
                   + said(translate, QT_TRANSLATE_NOOP("IrFailure", "the system refuses this device to the program; "
                                                                    "under a systemd unit, its DeviceAllow= must name it"))
                   + ")";
        // Opening a FIFO for writing without blocking gives ENXIO while nobody reads it. Other
        // nodes can give ENXIO too, so the path is looked at before the FIFO is blamed.
        if (result.error == ENXIO && isFifo(path))
            return shown + ": " + reason + " ("
                   + said(translate, QT_TRANSLATE_NOOP("IrFailure", "it is a FIFO and nothing is reading it")) + ")";
        // Outside /dev a missing path is a capture file to be: never made
        // here, so that a typing error cannot leave files about.
        if (result.error == ENOENT && path.rfind("/dev/", 0) != 0)
            return shown + ": " + reason + " ("
                   + (looksLikeALinkToBe(path)
                          ? said(translate, QT_TRANSLATE_NOOP("IrFailure", "a pseudo-terminal's link appears only once the "
                                                                           "program that makes it, such as socat, runs; "))
                          : std::string())
                   + said(translate, QT_TRANSLATE_NOOP("IrFailure", "to capture the frames in a file, create it first"))
                   + ")";
        return shown + ": " + reason;
    case IrStep::HoldsData:
        return shown + ": "
               + said(translate, QT_TRANSLATE_NOOP("IrFailure", "is a regular file that holds other data; not writing to it"));
    case IrStep::Busy:
        return shown + ": " + said(translate, QT_TRANSLATE_NOOP("IrFailure", "device is busy: another program is sending to it"));
    case IrStep::Cancelled:
        return shown + ": "
               + said(translate, QT_TRANSLATE_NOOP("IrFailure", "stopped while waiting for the device; nothing was sent"));
    case IrStep::Lock:
        return shown + ": " + said(translate, QT_TRANSLATE_NOOP("IrFailure", "cannot lock the device: %1"), {reason});
    // The reason is filled in last, so nothing in it is searched for %1 or %2. Failing with an I/O
    // error after three frames reads "write failed after 3 of 12 frames:" and then the system's
    // words.
    case IrStep::Write:
        return shown + ": "
               + said(translate, QT_TRANSLATE_NOOP("IrFailure", "write failed after %1 of %2 frames: %3"),
                      {frames, all, reason});
    case IrStep::Stalled:
        return shown + ": "
               + said(translate, QT_TRANSLATE_NOOP("IrFailure", "write failed after %1 of %2 frames: device is not taking data"),
                      {frames, all});
    }
    // Reached only by a step that no case above returns for. The switch has no default, so
    // compilers that check enum switches can point out a step added to IrStep but not worded here.
    return shown + ": " + reason;
}
