/*
 * Publishes each transmission heard as a JSON event over MQTT and announces the matching event
 * entity through discovery. The connection's handlers drive discovery, and one status topic serves
 * for online, offline and the entity's availability.
 */
#include "listen/heard_publisher.h"

#include "text/iso_time.h"
#include "ir/frames.h"
#include "lircd/protocol.h"

#include <nlohmann/json.hpp>

#include <cmath>

using nlohmann::json;

std::string heardEvent(const HeardTransmission& heard)
{
    json event{{"event_type", lircCodeName(heard.code)},
               {"code", heard.code},
               {"frames", heard.frames},
               {"time", isoLocalTime(heard.began)},
               {"noise_bytes", heard.noiseBytes}};
    // Rounds to three decimals, so 27.12345 becomes 27.123; a single frame has no interval and
    // gives null, which keeps the key present in every event.
    event["interval_ms"] = heard.medianIntervalMs ? json(std::round(*heard.medianIntervalMs * 1000.0) / 1000.0) : json(nullptr);
    return event.dump();
}

// Members are built in the order of their declaration: base_ comes first because the topics need
// it, and discovery_ last because it takes connection_. The connection's handlers use discovery_,
// so they must not run before construction ends.
HeardPublisher::HeardPublisher(EventLoop& loop, MqttSettings settings)
    : base_("mibbet/" + settings.id),
      connection_(loop, settings, base_ + "/status",
                  MqttConnection::Handlers{[this] {
                                               connection_.publish(base_ + "/status", "online", true);
                                               discovery_.connected();
                                           },
                                           [this](const MqttConnection::Message& m) { discovery_.received(m); },
                                           {}}),
      discovery_(loop, connection_, DiscoveryDevice{"Serial infrared receiver", "mibbet-listen", std::nullopt}, [this] {
          json types = json::array();
          // Uses the same naming function as heardEvent, so an event's type matches one announced
          // here.
          for (int code = 0; code < kIrCommandCount; ++code)
              types.push_back(lircCodeName(code));
          return std::vector<DiscoveryEntity>{
              DiscoveryEntity{"event", "heard",
                              json{{"name", "Heard"},
                                   {"state_topic", base_ + "/heard"},
                                   {"event_types", types},
                                   {"availability_topic", base_ + "/status"}}}};
      })
{
}

bool HeardPublisher::start(std::string& error)
{
    return connection_.start(error);
}

void HeardPublisher::heard(const HeardTransmission& heard)
{
    connection_.publish(base_ + "/heard", heardEvent(heard), false);
}

void HeardPublisher::stop(std::function<void()> done)
{
    connection_.stop(base_ + "/status", "offline", std::move(done));
}
