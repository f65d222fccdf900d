/*
 * Formats the serial ports found as text, one line each; no ports give an empty text, which main()
 * takes as the sign to say so.
 */
#include "send/ports_text.h"

#include "ir/failure_text.h"

std::string portsText(const std::vector<SerialPort>& ports)
{
    std::string text;
    for (const SerialPort& port : ports) {
        std::string line = irPrintable(port.device) + "  " + irPrintable(port.kind);
        if (!port.alias.empty())
            line += "  " + irPrintable(port.alias);
        if (!port.group.empty())
            line += "  group " + irPrintable(port.group);
        // The hint is added only for a port that cannot be written to, and only when there is one.
        if (port.writable)
            line += "  writable";
        else
            line += "  not writable" + (port.hint.empty() ? std::string() : ": " + port.hint);
        text += line + "\n";
    }
    return text;
}
