/*
 * Turns the MQTT command-line options into one checked MqttSettings, or into the words for what is
 * wrong with them. takeMqttOption stores raw values as the options are read; checkMqttOptions runs
 * after that, splits the URL with parseMqttUrl and tests the id and the discovery prefix.
 * defaultMqttId and mqttDeviceName build the fallback id and name that a caller can pass to it.
 * Nothing here keeps state or talks to a broker.
 */
#include "mqtt/mqtt_settings.h"

#include "text/numbers.h"
#include "text/printable.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

bool parseMqttUrl(const std::string& url, MqttSettings& settings, std::string& error)
{
    const auto bad = [&](const std::string& why) {
        error = "MQTT URL '" + printable(url) + "' " + why;
        return false;
    };
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        settings.tls = false;
        settings.port = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        settings.tls = true;
        settings.port = 8883;
        rest = url.substr(8);
    } else {
        return bad("is not mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT]");
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.find_first_of("/?#") != std::string::npos)
        return bad("has a path; it is mqtt://[USER@]HOST[:PORT]");
    // Split at the last '@', so a user name may hold one itself: "a@b@host" is user "a@b" at
    // "host".
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string user = rest.substr(0, at);
        if (user.find(':') != std::string::npos)
            return bad("holds a password; give it with --mqtt-password-file instead, where other users cannot read it");
        if (user.empty())
            return bad("has an empty user name");
        settings.user = user;
        rest = rest.substr(at + 1);
    }
    std::string host = rest;
    std::string port;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos)
            return bad("has an IPv6 address without its ']'");
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && port.front() != ':')
            return bad("has something after the IPv6 address");
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        // The port keeps its colon, here as in the bracketed form, so that "host:" is not mistaken
        // for a host without a port.
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty())
        return bad("names no host");
    // The brackets are gone by now; ':' is let through for IPv6 addresses.
    if (!std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == ':'; }))
        return bad("has a host name with other characters than letters, digits, '.' and '-'");
    if (!port.empty()) {
        const std::optional<int> number = parseWholeNumber(std::string_view(port).substr(1));
        if (!number || *number < 1 || *number > 65535)
            return bad("has a port that is not a whole number from 1 to 65535");
        settings.port = *number;
    }
    settings.host = host;
    return true;
}

bool isMqttId(const std::string& id)
{
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
    });
}

namespace {

std::string deviceBaseName(const std::string& device)
{
    const std::size_t slash = device.rfind('/');
    return slash == std::string::npos ? device : device.substr(slash + 1);
}

} // namespace

// Kind "fan", host "Web-01.lan" and device "/dev/ttyUSB0" give "fan_web_01_lan_ttyusb0". The kind
// goes in unchanged, so it must itself satisfy isMqttId.
std::string defaultMqttId(const std::string& kind, const std::string& hostName, const std::string& device,
                          const std::optional<std::string>& machineTag)
{
    constexpr std::size_t kLongest = 64;
    std::string id = kind;
    for (const char c : "_" + hostName + "_" + deviceBaseName(device)) {
        const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        id += (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_' ? lower : '_';
    }
    if (!machineTag)
        return id.substr(0, kLongest);
    // The tag is what keeps it unique: a long host name gives way to it.
    return id.substr(0, kLongest - machineTag->size() - 1) + "_" + *machineTag;
}

std::string mqttDeviceName(const std::string& title, const std::string& hostName, const std::string& device)
{
    return title + " " + printable(hostName) + " " + printable(deviceBaseName(device));
}

// The prefix starts other topics, so the wildcards '+' and '#' are kept out, as is a slash at
// either end; "home/ha" passes.
bool isDiscoveryPrefix(const std::string& prefix)
{
    return !prefix.empty() && prefix.size() <= 128 && prefix.front() != '/' && prefix.back() != '/'
           && std::all_of(prefix.begin(), prefix.end(), [](unsigned char c) {
                  return std::isalnum(c) || c == '_' || c == '-' || c == '/';
              });
}

// False means the code is none of these, left for the caller to handle. An option given twice
// keeps its last value.
bool takeMqttOption(int code, const char* value, MqttOptions& options)
{
    switch (code) {
    case kOptMqtt:
        options.url = value;
        return true;
    case kOptMqttCa:
        options.caFile = value;
        return true;
    case kOptMqttPasswordFile:
        options.passwordFile = value;
        return true;
    case kOptMqttId:
        options.id = value;
        return true;
    case kOptMqttDiscoveryPrefix:
        options.discoveryPrefix = value;
        return true;
    default:
        return false;
    }
}

// Returns the error text, or nullopt when all is well; settings is then empty if MQTT was not
// asked for. On an error settings is left as it was.
std::optional<std::string> checkMqttOptions(const MqttOptions& options, const std::string& defaultId,
                                            const std::string& deviceName, std::optional<MqttSettings>& settings)
{
    if (!options.url) {
        if (options.caFile || options.id || options.passwordFile || options.discoveryPrefix)
            return std::string("--mqtt-ca, --mqtt-id, --mqtt-password-file and --mqtt-discovery-prefix go with --mqtt");
        settings.reset();
        return std::nullopt;
    }
    MqttSettings mqtt;
    std::string error;
    if (!parseMqttUrl(*options.url, mqtt, error))
        return error;
    mqtt.url = *options.url;
    if (options.caFile) {
        // Said now, not as "invalid arguments" from the library later.
        struct stat st {};
        if (stat(options.caFile->c_str(), &st) != 0)
            return "--mqtt-ca " + printable(*options.caFile) + ": " + errnoText(errno);
        if (!S_ISREG(st.st_mode) || access(options.caFile->c_str(), R_OK) != 0)
            return "--mqtt-ca " + printable(*options.caFile) + ": not a file of CA certificates that can be read";
        mqtt.caFile = options.caFile;
    }
    mqtt.id = options.id.value_or(defaultId);
    // The default id is checked too, not just one given by hand.
    if (!isMqttId(mqtt.id))
        return "MQTT id '" + printable(mqtt.id) + "' is not 1 to 64 letters, digits, '_' or '-'";
    // An id chosen by hand also names the device: "attic" shows as "Mibbet attic".
    mqtt.deviceName = options.id ? "Mibbet " + mqtt.id : deviceName;
    if (options.discoveryPrefix) {
        if (!isDiscoveryPrefix(*options.discoveryPrefix))
            return "discovery prefix '" + printable(*options.discoveryPrefix)
                   + "' is not topic levels of letters, digits, '_', '-' and '/'";
        mqtt.discoveryPrefix = *options.discoveryPrefix;
    }
    settings = mqtt;
    return std::nullopt;
}
