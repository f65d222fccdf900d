#ifndef MIBBET_LISTEN_HEARD_PUBLISHER_H
#define MIBBET_LISTEN_HEARD_PUBLISHER_H

#include "listen/frame_listener.h"
#include "mqtt/discovery.h"
#include "mqtt/mqtt_connection.h"

#include <functional>
#include <string>

// What the line carried, for Home Assistant and any MQTT client: the
// listener is a device of its own, with an event entity "Heard" whose
// event types are the sixteen commands' names, and each transmission heard
// is an event on mibbet/ID/heard, so that an automation can fire on it.
class HeardPublisher {
public:
    HeardPublisher(EventLoop& loop, MqttSettings settings);
    HeardPublisher(const HeardPublisher&) = delete;
    HeardPublisher& operator=(const HeardPublisher&) = delete;

    bool start(std::string& error);
    void heard(const HeardTransmission& heard);
    // Says offline, disconnects, then calls done.
    void stop(std::function<void()> done);

private:
    const std::string base_;
    MqttConnection connection_;
    Discovery discovery_;
};

// The event for a transmission heard, as published: {"event_type":
// "dance", "code": 9, "frames": 12, ...}.
std::string heardEvent(const HeardTransmission& heard);

#endif
