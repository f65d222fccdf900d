#ifndef MIBBET_MQTT_MACHINE_TAG_H
#define MIBBET_MQTT_MACHINE_TAG_H

#include <optional>
#include <string>

// Eight hex digits that tell this machine from any other, made from its
// machine id (/etc/machine-id) hashed with a key of this application, so
// that the id itself never leaves the machine; the same on every start.
// None where the machine has no id (an image not yet booted).
std::optional<std::string> machineTag();

#endif
