#ifndef MIBBET_LISTEN_LISTEN_ARGUMENTS_H
#define MIBBET_LISTEN_LISTEN_ARGUMENTS_H

#include <optional>
#include <string>

struct ListenRequest {
    enum Action { Listen, Help, Version } action = Listen;
    std::string device;
    std::optional<int> count;          // stop after this many transmissions
    std::optional<int> timeoutSeconds; // stop after this long without one
    bool json = false;
};

struct ParsedListenArguments {
    std::optional<ListenRequest> request; // empty on a usage error
    std::string error;
};

ParsedListenArguments parseListenArguments(int argc, char* argv[]);
std::string listenHelpText();

#endif
