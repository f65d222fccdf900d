#ifndef MIBBET_MQTT_MQTT_SETTINGS_H
#define MIBBET_MQTT_MQTT_SETTINGS_H

#include <optional>
#include <string>

// Where the MQTT bridge connects, and as whom.
struct MqttSettings {
    bool tls = false;
    std::string host;
    int port = 1883;
    std::optional<std::string> user;
    std::optional<std::string> password; // from --mqtt-password-file only
    std::optional<std::string> caFile;   // none: the system's CA certificates
    std::string id;                      // the node id in topics and unique ids
};

// mqtt://[USER@]HOST[:PORT] or mqtts://... into settings; false with the
// reason when the URL is none of those. A password in the URL is refused:
// it would stand on the command line, where other users can read it.
bool parseMqttUrl(const std::string& url, MqttSettings& settings, std::string& error);

// Ids go into topics and Home Assistant's unique ids: [a-zA-Z0-9_-] only.
bool isMqttId(const std::string& id);

// mibbet_ and the host name, lower-cased, anything outside [a-z0-9_] as _.
std::string defaultMqttId(const std::string& hostName);

#endif
