#ifndef MIBBET_MQTT_DISCOVERY_H
#define MIBBET_MQTT_DISCOVERY_H

#include "loop/event_loop.h"
#include "mqtt/mqtt_connection.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Home Assistant's MQTT discovery as every program of ours announces
// itself: one device, each entity's config retained under
// PREFIX/COMPONENT/ID/OBJECT/config, sent again a short random while after
// each connection and after Home Assistant comes back (PREFIX/status
// online), and no config of this id left at the broker that is not a
// current one (a routine removed while the program was stopped).

struct DiscoveryEntity {
    std::string component; // "button", "sensor", "event"
    std::string object;    // its part of the topic and of the unique id
    nlohmann::json config; // without the device, origin and unique id
};

struct DiscoveryDevice {
    std::string model;
    std::string program;                         // the origin's name
    std::optional<std::string> configurationUrl; // where a person reaches it
};

class Discovery {
public:
    using Entities = std::function<std::vector<DiscoveryEntity>()>;

    // announced is called after each announcement, for what a program
    // says after its configs (the last result).
    Discovery(EventLoop& loop, MqttConnection& connection, DiscoveryDevice device, Entities entities,
              std::function<void()> announced = {});

    // On each connection: subscribes to Home Assistant's birth topic and
    // this id's configs, and announces after a short random while.
    void connected();
    // A message on one of those: true when it was discovery's.
    bool received(const MqttConnection::Message& message);
    // The entities changed (the routines were read again): at once.
    void announce();

    std::string birthTopic() const;
    std::string configTopic(const DiscoveryEntity& entity) const;

private:
    void announceSoon();

    EventLoop& loop_;
    MqttConnection& connection_;
    const DiscoveryDevice device_;
    Entities entities_;
    std::function<void()> announced_;
    std::set<std::string> published_; // the configs announced last
    EventLoop::Source later_;
};

// Every retained topic the id has at the broker, emptied: discovery's
// configs, and what the program keeps under mibbet/ID. For a node id the
// person gives up; done is called with how many were emptied, or -1 when
// the broker could not be reached within the bound.
class Forgetting {
public:
    Forgetting(EventLoop& loop, MqttSettings settings, std::function<void(int emptied)> done);
    bool start(std::string& error);

private:
    void connected();
    void received(const MqttConnection::Message& message);
    void finish();

    EventLoop& loop_;
    const MqttSettings settings_;
    MqttConnection connection_;
    std::function<void(int)> done_;
    std::vector<std::string> topics_;
    EventLoop::Source quiet_;
    EventLoop::Source bound_;
};

#endif
