/*
 * Lists serial ports from the tty class in sysfs and the matching nodes under /dev.
 * findSerialPorts() walks the class entries in sorted order; portKind() decides whether an entry
 * is a port at all, and an empty kind drops it. For the rest, byIdAlias() looks for a udev link
 * and describeNode() fills in group, writability and hint. Lookups go below root, but the device
 * and alias reported leave root out, so a tree elsewhere yields the same names as a running
 * machine.
 */
#include "ports/serial_ports.h"

#include "ir/failure_text.h"
#include "text/group_name.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The 8250 driver's port types (its "type" attribute); 0 is an empty slot.
constexpr const char* kUartTypes[] = {
    nullptr,   "8250",    "16450",   "16550",  "16550A", "Cirrus",  "16650",    "16650V2", "16750",
    "Startech", "16C950", "16654",   "16850",  "RSA",    "NS16550A", "XScale",  "RM9000",  "OCTEON",
    "AR7",     "U6_16550A", "Tegra", "XR17D15X", "LPC3220", "8250_TI", "XR17V35X", "BRCM_TRUMANAGE", "ALTR_16550_F32",
};

std::vector<std::string> directoryEntries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

std::string linkTarget(const std::string& path)
{
    char buffer[4096];
    // readlink() writes no terminating zero, so the string is built from the length it returns; a
    // missing path or one that is no link gives an empty string.
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// tty, tty1, tty63, console, ptmx: the terminals that are no serial line.
bool isVirtualTerminal(const std::string& name)
{
    if (name == "console" || name == "ptmx")
        return true;
    if (!startsWith(name, "tty"))
        return false;
    // Bare "tty" passes too, since all_of is true for an empty rest; "ttyS0" fails at the S and
    // stays a candidate.
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// What the port is, or empty when it is no port at all.
std::string portKind(const std::string& classDir, const std::string& name)
{
    // Decided first, because these ports are accepted without the device entry that the next check
    // demands.
    if (startsWith(name, "ircomm"))
        return "IrCOMM";
    if (!exists(classDir + "/device") || isVirtualTerminal(name))
        return {};
    // A missing attribute reads as an empty line and leads on to the driver's name. Type 4 gives
    // "16550A"; 40, past the table, gives "UART type 40".
    const std::string type = firstLine(classDir + "/type");
    if (!type.empty()) {
        char* end = nullptr;
        const long number = std::strtol(type.c_str(), &end, 10);
        if (end == type.c_str() || number == 0)
            return {}; // a UART slot with nothing in it
        if (number > 0 && number < static_cast<long>(std::size(kUartTypes)))
            return kUartTypes[number];
        return "UART type " + type;
    }
    const std::string driver = baseName(linkTarget(classDir + "/device/driver"));
    return driver.empty() ? "serial" : driver;
}

std::string byIdAlias(const std::string& root, const std::string& name)
{
    const std::string dir = root + "/dev/serial/by-id";
    std::vector<std::string> links = directoryEntries(dir);
    std::sort(links.begin(), links.end());
    for (const std::string& link : links) {
        // Only the last component counts: a link to ../../ttyUSB0 matches "ttyUSB0". With several
        // links to one port, the sorting above makes the choice repeatable.
        if (baseName(linkTarget(dir + "/" + link)) == name)
            return "/dev/serial/by-id/" + link;
    }
    return {};
}

void describeNode(const std::string& root, SerialPort& port)
{
    const std::string node = root + port.device;
    struct stat st;
    if (stat(node.c_str(), &st) != 0) {
        port.hint = "no device node";
        return;
    }
    port.group = groupName(st.st_gid);
    // access() asks about the real user's rights without opening the port.
    port.writable = access(node.c_str(), W_OK) == 0;
    if (!port.writable)
        port.hint = irPermissionHint(node, false, nullptr, true);
}

} // namespace

std::vector<SerialPort> findSerialPorts(const std::string& root)
{
    const std::string classRoot = root + "/sys/class/tty";
    std::vector<std::string> names = directoryEntries(classRoot);
    // Byte order, so ttyS10 comes before ttyS2.
    std::sort(names.begin(), names.end());
    std::vector<SerialPort> ports;
    for (const std::string& name : names) {
        SerialPort port;
        port.kind = portKind(classRoot + "/" + name, name);
        if (port.kind.empty())
            continue;
        port.device = "/dev/" + name;
        port.alias = byIdAlias(root, name);
        describeNode(root, port);
        ports.push_back(std::move(port));
    }
    return ports;
}
