#ifndef MIBBET_SERVE_MQTT_BRIDGE_H
#define MIBBET_SERVE_MQTT_BRIDGE_H

#include "serve/mqtt_settings.h"
#include "serve/routine_library.h"
#include "serve/send_queue.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

// Home Assistant and any MQTT client drive the port through the broker:
// commands on mibbet/ID/command go through the same queue as the page's, a
// result for each on mibbet/ID/result, the buttons announced by Home
// Assistant's discovery, and mibbet/ID/status online while connected
// (offline as the last will). A broker that is away is tried again with a
// growing pause while the rest of the server goes on.
class MqttBridge {
public:
    MqttBridge(MqttSettings settings, SendQueue& queue, const RoutineLibrary& routines, int defaultDelayMs);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // Starts connecting; false with the reason when the client cannot be
    // made at all (a bad CA file).
    bool start(std::string& error);
    // The routines were read again: their buttons follow.
    void routinesChanged();
    // Publishes offline and disconnects cleanly.
    void stop();

    // Called by the client library's thread.
    void connected(int code);
    void disconnected(int code);
    void received(const mosquitto_message& message);

private:
    struct Pending {
        std::future<SendOutcome> outcome;
        nlohmann::json result; // what is known before it runs
    };

    void publish(const std::string& topic, const std::string& payload, bool retain);
    void announce();
    void publishResult(nlohmann::json result);
    void take(const std::string& payload);
    void deliver();

    const MqttSettings settings_;
    SendQueue& queue_;
    const RoutineLibrary& routines_;
    const int defaultDelayMs_;
    const std::string base_;
    mosquitto* client_ = nullptr;
    bool started_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> pending_;
    std::set<std::string> announcedRoutines_;
    bool online_ = false;
    bool lostSaid_ = false;
    bool stopping_ = false;
    std::thread deliverer_;
};

#endif
