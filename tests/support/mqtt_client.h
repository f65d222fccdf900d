#ifndef MIBBET_TESTS_MQTT_CLIENT_H
#define MIBBET_TESTS_MQTT_CLIENT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct mosquitto;

// A test's own MQTT client over libmosquitto: subscribes, keeps every
// message it gets (with the retained flag), and publishes.
class MqttClient {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained;
    };

    MqttClient(int port, const std::string& id,
               const std::optional<std::pair<std::string, std::string>>& login = std::nullopt);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    bool isConnected() const { return connected_; }
    // Each returns once the broker has acknowledged it (10 s at most).
    bool subscribe(const std::string& pattern);
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);
    using Matcher = std::function<bool(const Message&)>;
    // A message on topic; with payload, that payload exactly.
    static Matcher on(const std::string& topic, const std::string& payload = {})
    {
        return [topic, payload](const Message& m) { return m.topic == topic && (payload.empty() || m.payload == payload); };
    }

    // Waits until a message that matches has come; the first that does.
    std::optional<Message> waitFor(const std::function<bool(const Message&)>& matches, std::chrono::milliseconds limit);
    std::vector<Message> messages() const;
    void clear();

    void received(const Message& message);
    void acknowledged(int mid);

private:
    bool waitForAck(int mid);

    mosquitto* client_ = nullptr;
    bool connected_ = false;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Message> messages_;
    std::set<int> acknowledged_;
};

#endif
