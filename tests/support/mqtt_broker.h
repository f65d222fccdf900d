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
    // For a broker that speaks TLS only, with a certificate of its own.
    struct Tls {};

    explicit MqttBroker(std::optional<std::pair<std::string, std::string>> user = std::nullopt);
    // A broker on TLS with a self-signed certificate for 127.0.0.1, which
    // caFile() holds.
    explicit MqttBroker(Tls);
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    bool isUp() const { return program_ != nullptr && port_ > 0; }
    int port() const { return port_; }
    std::string url() const { return (tls_ ? "mqtts://127.0.0.1:" : "mqtt://127.0.0.1:") + std::to_string(port_); }
    std::string caFile() const { return dir_ + "/cert.pem"; }
    // Stops it, and starts it again on the same port.
    void stop();
    bool start();

private:
    bool makeDir();

    std::string dir_;
    int port_ = 0;
    bool tls_ = false;
    std::unique_ptr<StartedProgram> program_;
};

#endif
