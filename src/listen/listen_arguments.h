#ifndef MIBBET_LISTEN_LISTEN_ARGUMENTS_H
#define MIBBET_LISTEN_LISTEN_ARGUMENTS_H

#include "cmdline/program.h"
#include "mqtt/mqtt_settings.h"

#include <optional>
#include <string>

struct ListenRequest {
    enum class Action { Listen, Help, Version } action = Action::Listen;
    std::string device;
    std::optional<int> count;          // stop after this many transmissions
    std::optional<int> timeoutSeconds; // stop after this long without one
    bool json = false;
    std::optional<std::string> lircdSocket; // also broadcast there
    std::optional<MqttSettings> mqtt;       // also tell the broker
    std::optional<std::string> mqttPasswordFile;
};

using ParsedListenArguments = ParsedOptions<ListenRequest>;

ParsedListenArguments parseListenArguments(int argc, char* argv[]);
std::string listenHelpText();

#endif
