#ifndef MIBBET_SEND_PORTS_TEXT_H
#define MIBBET_SEND_PORTS_TEXT_H

#include "ports/serial_ports.h"

#include <string>
#include <vector>

// One line a port: node, what it is, its by-id alias, its group, and
// whether this user may write to it (with the fix where there is one).
std::string portsText(const std::vector<SerialPort>& ports);

#endif
