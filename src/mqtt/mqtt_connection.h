#ifndef MIBBET_MQTT_MQTT_CONNECTION_H
#define MIBBET_MQTT_MQTT_CONNECTION_H

#include "loop/event_loop.h"
#include "mqtt/mqtt_settings.h"
#include "mqtt/name_lookup.h"

#include <chrono>
#include <functional>
#include <string>

struct mosquitto;
struct mosquitto_message;

// One MQTT session driven by the event loop: libmosquitto's socket watched
// by the loop, its keepalive from a timer, no thread of its own. A broker
// that is away, at the start as later, is tried again 1 s and then up to
// 30 s apart (each pause up to a quarter longer, at random), and that is
// said once an outage. Every call on the loop's thread.
class MqttConnection {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = false;
    };
    struct Handlers {
        std::function<void()> connected;                // subscribe and announce here
        std::function<void(const Message&)> received;
        std::function<void()> lost;                     // a connection that stood has ended
    };

    // The last will goes to willTopic ("offline", retained) when the
    // connection is lost without a word; none for an empty one.
    MqttConnection(EventLoop& loop, MqttSettings settings, std::string willTopic, Handlers handlers);
    ~MqttConnection();
    MqttConnection(const MqttConnection&) = delete;
    MqttConnection& operator=(const MqttConnection&) = delete;

    // Begins connecting; false with the reason when no client can be made
    // at all (a CA file that cannot be used).
    bool start(std::string& error);
    bool isConnected() const { return connected_; }
    const MqttSettings& settings() const { return settings_; }

    // QoS 1. Dropped while not connected: what matters is sent again on
    // each connection.
    void publish(const std::string& topic, const std::string& payload, bool retain);
    void subscribe(const std::string& pattern);

    // Publishes payload to topic (retained; nothing for an empty topic),
    // and once the broker has taken every publish, disconnects; calls done
    // once that is out, or after a bound.
    void stop(const std::string& topic, const std::string& payload, std::function<void()> done);

    // Called by the library.
    void onConnect(int code);
    void onDisconnect(int code);
    void onMessage(const mosquitto_message& message);
    void onLog(int level, const char* text);
    void onPublished();

private:
    void connect();
    void resolved(const NameLookup::Answer& answer);
    void connectTo(const std::string& host);
    void retryLater();
    // The words for why a connection could not be made: TLS's own, when
    // the library said them, else reason.
    std::string whyNot(const std::string& reason) const;
    // Watches the socket the library has now, for what it wants.
    void watchSocket();
    void handle(int result);
    void disconnectOnceTaken();

    EventLoop& loop_;
    const MqttSettings settings_;
    const std::string willTopic_;
    Handlers handlers_;
    mosquitto* client_ = nullptr;
    int watched_ = -1;
    NameLookup lookup_{loop_};
    std::string connectedHost_; // the host the library was last given; none before the first try
    EventLoop::Source socket_;
    EventLoop::Source misc_;
    EventLoop::Source retry_;
    EventLoop::Source stopBound_;
    std::chrono::seconds backOff_{1};
    bool connected_ = false;
    bool lostSaid_ = false;
    bool version311_ = false; // the broker speaks no MQTT 5
    bool quietOnce_ = false;  // the end of that first try is no outage
    bool takenOver_ = false;  // another client took the id: wait longer
    std::chrono::steady_clock::time_point connectedAt_;
    int shortLived_ = 0;      // connections in a row that ended at once
    std::string tlsError_;    // the library's last words about TLS
    bool stopping_ = false;
    int unacknowledged_ = 0; // publishes the broker has not yet taken
    bool disconnectWhenTaken_ = false;
    std::function<void()> stopped_;
};

#endif
