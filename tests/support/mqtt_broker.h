#ifndef MIBBET_TESTS_MQTT_BROKER_H
#define MIBBET_TESTS_MQTT_BROKER_H

#include "run_program.h"

#include <memory>
#include <optional>
#include <string>

// Debian's mosquitto broker on a free loopback port, with a configuration
// of its own (and a password file when a user is given), stopped by its PID.
class MqttBroker {
public:
    explicit MqttBroker(std::optional<std::pair<std::string, std::string>> user = std::nullopt);
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    bool isUp() const { return program_ != nullptr && port_ > 0; }
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    // Stops it, and starts it again on the same port.
    void stop();
    bool start();

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<StartedProgram> program_;
};

#endif
