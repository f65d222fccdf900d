// mibbet-listen as a device of its own in Home Assistant: an event entity
// "Heard" announced through discovery, and each transmission heard as an
// event, so that an automation can fire on what the line carried.

#include "capture.h"
#include "mqtt_broker.h"
#include "mqtt_client.h"
#include "pty_bridge.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using nlohmann::json;
using Message = MqttClient::Message;

// One run of mibbet-listen is followed from its announcement through two transmissions to its
// going offline. The client plays Home Assistant and sees only what passes through the broker.
TEST(ListenMqtt, EachTransmissionHeardIsAnEventOfTheHeardEntity)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.isUp());
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    MqttClient homeAssistant(broker.port(), "ha-listen");
    ASSERT_TRUE(homeAssistant.isConnected());
    homeAssistant.subscribe("homeassistant/#");
    homeAssistant.subscribe("mibbet/ear/#");
    RunOptions options;
    options.limit = 60s;
    options.emulator = MIBBET_EMULATOR;
    // The listener starts after both subscriptions are made, so its announcement is not missed.
    // --count 2 matches the two transmissions sent below.
    StartedProgram listener(MIBBET_LISTEN, {"--device", bridge.listeningPath(), "--count", "2", "--mqtt", broker.url(),
                                            "--mqtt-id", "ear"},
                            options);
    const std::optional<Message> config =
        homeAssistant.waitFor([](const Message& m) { return m.topic == "homeassistant/event/ear/heard/config"; }, 20s);
    ASSERT_TRUE(config);
    // A broker normally clears the retain flag when it forwards a message to a client already
    // subscribed, so a non-empty payload is enough here.
    EXPECT_TRUE(config->retained || !config->payload.empty());
    const json entity = json::parse(config->payload);
    EXPECT_EQ(entity["name"], "Heard");
    EXPECT_EQ(entity["state_topic"], "mibbet/ear/heard");
    // Asserted rather than expected, because indexing a const json array past its end is
    // undefined. The index is the command code: Dance is 9.
    ASSERT_EQ(entity["event_types"].size(), 16u);
    EXPECT_EQ(entity["event_types"][9], "dance");
    EXPECT_EQ(entity["event_types"][3], "code3");
    EXPECT_EQ(entity["device"]["identifiers"], json::array({"ear"}));
    ASSERT_TRUE(homeAssistant.waitFor([](const Message& m) { return m.topic == "mibbet/ear/status" && m.payload == "online"; },
                                      20s));

    RunOptions send;
    send.limit = 30s;
    send.emulator = MIBBET_EMULATOR;
    ASSERT_EQ(runProgram(MIBBET_SEND, {"--device", bridge.sendingPath(), "--delay", "40", "dance", "3"}, send).status, 0);
    std::vector<json> events;
    for (int i = 0; i < 2; ++i) {
        // The second round passes over a message equal to the first event, so one event is not
        // counted twice. That comparison needs the payload to be written as dump() writes it:
        // compact, with sorted keys. The test of i comes first because events is still empty in
        // round 0.
        const std::optional<Message> event =
            homeAssistant.waitFor([&](const Message& m) { return m.topic == "mibbet/ear/heard" && (i == 0 || m.payload != events[0].dump()); },
                                  20s);
        ASSERT_TRUE(event);
        EXPECT_FALSE(event->retained);
        events.push_back(json::parse(event->payload));
    }
    EXPECT_EQ(events[0]["event_type"], "dance");
    EXPECT_EQ(events[0]["frames"], 12);
    EXPECT_EQ(events[1]["event_type"], "code3");
    const ProgramRun run = listener.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(homeAssistant.waitFor([](const Message& m) { return m.topic == "mibbet/ear/status" && m.payload == "offline"; },
                                      10s));
}
