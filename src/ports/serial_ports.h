#ifndef MIBBET_PORTS_SERIAL_PORTS_H
#define MIBBET_PORTS_SERIAL_PORTS_H

#include <string>
#include <vector>

// A serial port of this machine, as sysfs and /dev describe it.
struct SerialPort {
    std::string device; // "/dev/ttyS2"
    std::string kind;   // UART type ("16550A"), driver ("ftdi_sio"), or "IrCOMM"
    std::string alias;  // "/dev/serial/by-id/..." where udev made one, else empty
    std::string group;  // owning group of the node, empty when it has none
    bool writable = false;
    std::string hint;   // why not writable and the fix, when there is one
};

// The serial ports under root (the machine's own when empty): built-in
// UARTs that are really there, USB serial and ACM devices, IrCOMM ports
// and the ARM SoC ports, sorted by device name. Virtual consoles and
// pseudo-terminals are left out.
std::vector<SerialPort> findSerialPorts(const std::string& root = {});

#endif
