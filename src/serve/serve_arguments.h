#ifndef MIBBET_SERVE_SERVE_ARGUMENTS_H
#define MIBBET_SERVE_SERVE_ARGUMENTS_H

#include "cmdline/program.h"
#include "mqtt/mqtt_settings.h"

#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

inline constexpr const char* kDefaultListen = "127.0.0.1:8470";
inline constexpr int kDefaultQueue = 8;
inline constexpr int kMaxQueue = 1000;
inline constexpr mode_t kDefaultLircdMode = 0660;

struct ServeRequest {
    enum class Action { Serve, Help, Version } action = Action::Serve;
    std::string listenText = kDefaultListen; // as typed
    sockaddr_storage address{};
    bool loopback = true;
    std::string device;
    int delayMs = 0;
    std::optional<std::string> tokenFile;
    std::optional<std::string> routinesFile;
    bool http = true; // false for --listen off
    std::optional<MqttSettings> mqtt;
    std::optional<std::string> mqttPasswordFile;
    bool mqttForget = false; // clear what this id left at the broker, and end
    std::optional<std::string> lircdSocket;
    mode_t lircdMode = kDefaultLircdMode;
    std::optional<gid_t> lircdGroup;
    std::optional<sockaddr_storage> lircdTcp;
    int queue = kDefaultQueue;
};

using ParsedServeArguments = ParsedOptions<ServeRequest>;

ParsedServeArguments parseServeArguments(int argc, char* argv[]);
std::string serveHelpText();

// ADDR:PORT (IPv4, [IPv6] or localhost) as a socket address; false when it
// is none. Sets loopback for 127.0.0.0/8 and ::1.
bool parseListenAddress(const std::string& text, sockaddr_storage& address, bool& loopback);

constexpr std::size_t kMinTokenLength = 16;

// The token in path: its one line, surrounding white space dropped. Empty
// with the reason in error when it cannot be read or is no token; warning
// says so when other users may read or change the file.
std::optional<std::string> readToken(const std::string& path, std::string& error, std::string& warning);


// How to make a token and start with it, for the messages that ask for one.
std::string tokenRecipe();

#endif
