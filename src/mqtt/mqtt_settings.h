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
    std::string discoveryPrefix = "homeassistant"; // where Home Assistant looks
    std::string deviceName;              // what Home Assistant calls the device
    std::string url;                     // as given, for the log
};

// The MQTT options, as every program that speaks MQTT takes them, before
// they are checked together. Codes for getopt_long's table.
inline constexpr int kOptMqtt = 2000;
inline constexpr int kOptMqttCa = 2001;
inline constexpr int kOptMqttPasswordFile = 2002;
inline constexpr int kOptMqttId = 2003;
inline constexpr int kOptMqttDiscoveryPrefix = 2004;

struct MqttOptions {
    std::optional<std::string> url;
    std::optional<std::string> caFile;
    std::optional<std::string> passwordFile;
    std::optional<std::string> id;
    std::optional<std::string> discoveryPrefix;
};

// Takes one option value when code is one of the MQTT options; false when
// it is none of them.
bool takeMqttOption(int code, const char* value, MqttOptions& options);

// The settings the options give (none without --mqtt), with defaultId and
// deviceName where the options name none; or the usage error.
std::optional<std::string> checkMqttOptions(const MqttOptions& options, const std::string& defaultId,
                                            const std::string& deviceName, std::optional<MqttSettings>& settings);

// mqtt://[USER@]HOST[:PORT] or mqtts://... into settings; false with the
// reason when the URL is none of those. A password in the URL is refused:
// it would stand on the command line, where other users can read it.
bool parseMqttUrl(const std::string& url, MqttSettings& settings, std::string& error);

// Ids go into topics and Home Assistant's unique ids: [a-zA-Z0-9_-] only.
bool isMqttId(const std::string& id);

// kind ("mibbet", "mibbet_listen"), the host name and the device's name
// under /dev, lower-cased, anything outside [a-z0-9_] as _, and the
// machine's tag: one id a program, port and machine, so that two servers on
// one host never share one, nor two machines of the same host name.
// Without a tag, the id of the first three alone.
std::string defaultMqttId(const std::string& kind, const std::string& hostName, const std::string& device,
                          const std::optional<std::string>& machineTag);

// What Home Assistant calls a program's device: "Mibbet HOST ttyS2", or
// "Mibbet ID" for an id of the person's own.
std::string mqttDeviceName(const std::string& title, const std::string& hostName, const std::string& device);

// A discovery prefix: an MQTT topic level or levels, no wildcards.
bool isDiscoveryPrefix(const std::string& prefix);

#endif
