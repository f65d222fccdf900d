#ifndef MIBBET_SERVE_MQTT_BRIDGE_H
#define MIBBET_SERVE_MQTT_BRIDGE_H

#include "mqtt/discovery.h"
#include "mqtt/mqtt_connection.h"
#include "serve/jobs/job_queue.h"
#include "serve/jobs/routine_library.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

// Home Assistant and any MQTT client drive the port through the broker:
// commands on mibbet/ID/command become jobs of the one queue, a result for
// each on mibbet/ID/result (and for every other front end's job the port
// ran), the buttons announced by Home Assistant's discovery, and
// mibbet/ID/status online while connected (offline as the last will). All
// on the loop's thread.
class MqttBridge {
public:
    // configurationUrl: the page, when a phone can reach it.
    MqttBridge(EventLoop& loop, MqttSettings settings, JobQueue& queue, const RoutineLibrary& routines,
               int defaultDelayMs, std::optional<std::string> configurationUrl);
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // Starts connecting; false with the reason when the client cannot be
    // made at all (a bad CA file).
    bool start(std::string& error);
    // The routines were read again: their buttons follow.
    void routinesChanged();
    // Publishes offline, disconnects cleanly, then calls done.
    void stop(std::function<void()> done);
    // Told each time the broker is reached or lost.
    void onConnectionChange(std::function<void()> changed) { changed_ = std::move(changed); }
    bool isConnected() const { return connection_.isConnected(); }

private:
    void connected();
    void received(const MqttConnection::Message& message);
    std::vector<DiscoveryEntity> entities() const;
    void take(const std::string& payload);
    void ran(const Job& job, const JobOutcome& outcome);
    void publishResult(nlohmann::json result);

    JobQueue& queue_;
    const RoutineLibrary& routines_;
    const int defaultDelayMs_;
    const std::string base_;
    MqttConnection connection_;
    Discovery discovery_;
    std::optional<std::string> lastResult_; // said again after the configs
    std::function<void()> changed_;
};

#endif
