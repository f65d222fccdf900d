/*
 * Turns a list of serial ports into text, a line for each in the order given; an empty list gives
 * an empty string.
 */
#include "send/ports_text.h"

#include "text/printable.h"

std::string portsText(const std::vector<SerialPort>& ports)
{
    std::string text;
    for (const SerialPort& port : ports) {
        std::string line = printable(port.device) + "  " + printable(port.kind);
        // An empty alias or group adds nothing, not even its blanks.
        if (!port.alias.empty())
            line += "  " + printable(port.alias);
        if (!port.group.empty())
            line += "  group " + printable(port.group);
        if (port.writable)
            line += "  writable";
        else
            line += "  not writable" + (port.hint.empty() ? std::string() : ": " + port.hint);
        text += line + "\n";
    }
    return text;
}
