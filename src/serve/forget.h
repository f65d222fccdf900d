#ifndef MIBBET_SERVE_FORGET_H
#define MIBBET_SERVE_FORGET_H

#include "mqtt/mqtt_settings.h"

// A node id given up: the retained topics it left at the broker emptied,
// and how many said. The program's exit status.
int forgetNode(const MqttSettings& settings);

#endif
