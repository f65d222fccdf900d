// mibbet-serve as Home Assistant's MQTT discovery documentation has a
// device behave, against Debian's mosquitto and a subscriber that records
// what Home Assistant would read: no ghost buttons, state again after Home
// Assistant restarts, a prefix of the user's, what a device is expected to
// carry, a button a code and a Stop, TLS that says what is wrong, retained
// commands cleared, and one server an id.

#include "ir/frames.h"

#include "frame_bytes.h"

#include "capture.h"
#include "http_client.h"
#include "mqtt_broker.h"
#include "mqtt_client.h"
#include "serve_process.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include <sys/stat.h>

using namespace std::chrono_literals;
using nlohmann::json;
using Message = MqttClient::Message;

namespace {

std::function<bool(const Message&)> emptied(const std::string& topic)
{
    return [topic](const Message& m) { return m.topic == topic && m.payload.empty(); };
}

RunOptions bounded(std::chrono::milliseconds limit = 60s)
{
    RunOptions options;
    options.limit = limit;
    options.emulator = MIBBET_EMULATOR;
    return options;
}

class HomeAssistant : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.isUp()) << "mosquitto did not start";
        ASSERT_TRUE(target.isOpen());
        ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nshow = [\"dance\", \"pause 600s\", \"sing\"]\n"));
    }
    // What Home Assistant would read: everything under the prefix and the node.
    std::unique_ptr<MqttClient> homeAssistant(const std::string& id, const std::string& prefix = "homeassistant")
    {
        auto client = std::make_unique<MqttClient>(broker.port(), "ha-" + id);
        EXPECT_TRUE(client->isConnected());
        client->subscribe(prefix + "/#");
        client->subscribe("mibbet/" + id + "/#");
        return client;
    }
    void startServer(const std::string& id, std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--device",  target.path(), "--delay", "40", "--mqtt", broker.url(), "--mqtt-id",
                                         id,          "--routines",  dir.file("r.toml")};
        args.insert(args.end(), more.begin(), more.end());
        server = std::make_unique<ServeProcess>(args);
        ASSERT_TRUE(server->isUp()) << server->printed();
    }

    MqttBroker broker;
    VirtualSerial target;
    ScratchDir dir;
    std::unique_ptr<ServeProcess> server;
};

} // namespace

// A routine removed while the server was stopped leaves no button: its
// retained config is emptied on the next connection.
TEST_F(HomeAssistant, ConfigsOfAnEarlierRunThatAreNoLongerCurrentAreEmptied)
{
    MqttClient earlier(broker.port(), "earlier-ha1");
    ASSERT_TRUE(earlier.publish("homeassistant/button/ha1/routine_gone/config", R"({"name": "Routine gone"})", true));
    auto ha = homeAssistant("ha1");
    startServer("ha1");
    EXPECT_TRUE(ha->waitFor(emptied("homeassistant/button/ha1/routine_gone/config"), 20s)) << "a ghost button stayed";
    ASSERT_TRUE(ha->waitFor(MqttClient::on("homeassistant/button/ha1/routine_show/config"), 20s));
    // Another node's configs are none of its business.
    EXPECT_FALSE(ha->waitFor(emptied("homeassistant/button/ha1/routine_show/config"), 1s));
}

// After Home Assistant restarts it says online on its birth topic: the
// configs come again after a short while, then the last result, which is
// never retained.
TEST_F(HomeAssistant, StateAfterHomeAssistantRestartsIsTheLastResult)
{
    auto ha = homeAssistant("ha2");
    startServer("ha2");
    ASSERT_TRUE(ha->waitFor(MqttClient::on("homeassistant/sensor/ha2/last_result/config"), 20s));
    MqttClient press(broker.port(), "press-ha2");
    ASSERT_TRUE(press.publish("mibbet/ha2/command", "dance"));
    const std::optional<Message> result = ha->waitFor(MqttClient::on("mibbet/ha2/result"), 10s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->retained);
    ha->clear();
    ASSERT_TRUE(press.publish("homeassistant/status", "online"));
    ASSERT_TRUE(ha->waitFor(MqttClient::on("homeassistant/sensor/ha2/last_result/config"), 10s));
    const std::optional<Message> again = ha->waitFor(MqttClient::on("mibbet/ha2/result"), 10s);
    ASSERT_TRUE(again) << "the last result did not come again";
    EXPECT_EQ(again->payload, result->payload);
    EXPECT_FALSE(again->retained);
}

TEST_F(HomeAssistant, ADiscoveryPrefixOfTheUsersAndItsBirthTopic)
{
    auto ha = homeAssistant("ha3", "home");
    startServer("ha3", {"--mqtt-discovery-prefix", "home"});
    ASSERT_TRUE(ha->waitFor(MqttClient::on("home/button/ha3/dance/config"), 20s));
    ha->clear();
    MqttClient restart(broker.port(), "restart-ha3");
    ASSERT_TRUE(restart.publish("home/status", "online"));
    EXPECT_TRUE(ha->waitFor(MqttClient::on("home/button/ha3/dance/config"), 10s));
}

// What the documentation expects of a device and its entities; a button
// for each code without a name, off at first; and a Stop that stops the
// running routine.
TEST_F(HomeAssistant, EntitiesAndTheDeviceAsHomeAssistantExpectsThem)
{
    ASSERT_TRUE(writeFile(dir.file("token"), "0123456789abcdef0123"));
    ASSERT_EQ(chmod(dir.file("token").c_str(), 0600), 0);
    auto ha = homeAssistant("ha4");
    std::vector<std::string> args = {"--device", target.path(), "--delay",  "40",   "--mqtt",       broker.url(),
                                     "--routines", dir.file("r.toml"), "--token-file", dir.file("token")};
    RunOptions options = bounded();
    StartedProgram lan(MIBBET_SERVE, [&] {
        std::vector<std::string> all = {"--listen", "0.0.0.0:0"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }(), options);
    ASSERT_TRUE(lan.readLine(20s));
    const std::optional<Message> sensor = ha->waitFor(
        [](const Message& m) { return m.topic.find("/last_result/config") != std::string::npos && !m.payload.empty(); }, 20s);
    ASSERT_TRUE(sensor);
    const json last = json::parse(sensor->payload);
    EXPECT_EQ(last["entity_category"], "diagnostic");
    const json& device = last["device"];
    EXPECT_EQ(device["manufacturer"], "Mibbet");
    EXPECT_TRUE(device["configuration_url"].is_string()) << device;
    EXPECT_EQ(device["configuration_url"].get<std::string>().rfind("http://", 0), 0u) << device;
    EXPECT_EQ(device["configuration_url"].get<std::string>().find('#'), std::string::npos) << "the token is in it";
    const std::string name = device["name"];
    EXPECT_EQ(name.rfind("Mibbet ", 0), 0u) << name;
    EXPECT_EQ(name.find("mibbet_"), std::string::npos) << name;
    // The node id names the host and the device, so that two ports on one
    // host are two devices.
    const std::string id = device["identifiers"][0];
    const std::string port = target.path().substr(target.path().rfind('/') + 1);
    EXPECT_NE(id.find(port), std::string::npos) << id;
    const std::optional<Message> code1 = ha->waitFor(MqttClient::on("homeassistant/button/" + id + "/code1/config"), 10s);
    ASSERT_TRUE(code1);
    const json one = json::parse(code1->payload);
    EXPECT_EQ(one["name"], "Code 1");
    EXPECT_EQ(one["payload_press"], "1");
    EXPECT_EQ(one["enabled_by_default"], false);
    EXPECT_EQ(one["qos"], 1);
    const std::optional<Message> stop = ha->waitFor(MqttClient::on("homeassistant/button/" + id + "/stop/config"), 10s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(json::parse(stop->payload)["qos"], 1);
    lan.signal(SIGTERM);
    EXPECT_EQ(lan.finish().status, 0);

    // The Stop button stops a routine, whoever started it.
    startServer("ha4b");
    auto watch = homeAssistant("ha4b");
    const std::optional<Message> stopConfig = watch->waitFor(MqttClient::on("homeassistant/button/ha4b/stop/config"), 20s);
    ASSERT_TRUE(stopConfig);
    auto run = std::async(std::launch::async, [&] { return postJson(server->base() + "/api/run", R"({"routine": "show"})"); });
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    MqttClient press(broker.port(), "press-ha4b");
    ASSERT_TRUE(press.publish("mibbet/ha4b/command", json::parse(stopConfig->payload)["payload_press"].get<std::string>()));
    EXPECT_EQ(run.get().status, 409);
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));
}

// A command published retained went out when it came; replayed at the next
// connection it is not sent again, and it is cleared.
TEST_F(HomeAssistant, ARetainedCommandIsClearedWhenItIsReplayed)
{
    MqttClient old(broker.port(), "old-ha5");
    ASSERT_TRUE(old.publish("mibbet/ha5/command", "sing", true));
    auto ha = homeAssistant("ha5");
    startServer("ha5");
    EXPECT_TRUE(ha->waitFor(emptied("mibbet/ha5/command"), 20s)) << "the retained command stayed";
    EXPECT_FALSE(target.waitForBytes(1, 1s)) << "a retained command was sent";
    // Nothing of it is left for another client joining later.
    MqttClient late(broker.port(), "late-ha5");
    late.subscribe("mibbet/ha5/command");
    EXPECT_FALSE(late.waitFor([](const Message& m) { return !m.payload.empty(); }, 1s));
}

// Two servers with one id would take the connection from each other for
// ever: it is said once, and they back off.
TEST_F(HomeAssistant, TwoServersWithOneIdSayItAndBackOff)
{
    startServer("same");
    auto ha = homeAssistant("same");
    ASSERT_TRUE(ha->waitFor(MqttClient::on("mibbet/same/status", "online"), 20s));
    VirtualSerial other;
    ASSERT_TRUE(other.isOpen());
    ServeProcess second({"--device", other.path(), "--mqtt", broker.url(), "--mqtt-id", "same"});
    ASSERT_TRUE(second.isUp());
    std::this_thread::sleep_for(10s);
    const ProgramRun first = server->stop();
    const ProgramRun latter = second.stop();
    const std::string both = first.err + latter.err;
    std::size_t connections = 0;
    for (std::size_t at = both.find("MQTT: connected to"); at != std::string::npos; at = both.find("MQTT: connected to", at + 1))
        ++connections;
    EXPECT_LE(connections, 4u) << both;
    EXPECT_NE(both.find("MQTT: another client took the id same"), std::string::npos) << both;
}

TEST(HomeAssistantTls, SaysWhatIsWrongWithTlsAndConnectsWithItsCa)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    // A broker that speaks no TLS, and one whose certificate nobody trusts.
    MqttBroker plain;
    ASSERT_TRUE(plain.isUp());
    MqttBroker secure{MqttBroker::Tls{}};
    ASSERT_TRUE(secure.isUp());
    for (const std::string& url :
         {"mqtts://127.0.0.1:" + std::to_string(plain.port()), secure.url()}) {
        ServeProcess server({"--device", target.path(), "--listen", "off", "--mqtt", url, "--mqtt-id", "tls1"});
        EXPECT_EQ(server.printed(), url + " mibbet/tls1");
        const std::string said = "MQTT: cannot reach " + url + " (TLS: ";
        EXPECT_TRUE(server.waitForLog(said, 20s));
        // Tried again meanwhile, a few times, without a word more.
        std::this_thread::sleep_for(4s);
        const ProgramRun run = server.stop();
        const std::size_t first = run.err.find(said);
        EXPECT_NE(first, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(said, first + 1), std::string::npos) << "said more than once an outage:\n" << run.err;
        if (url == secure.url()) {
            EXPECT_NE(run.err.find("certificate verify failed"), std::string::npos) << run.err;
        }
    }
    ServeProcess trusted({"--device", target.path(), "--listen", "off", "--mqtt", secure.url(), "--mqtt-ca",
                          secure.caFile(), "--mqtt-id", "tls2"});
    EXPECT_TRUE(trusted.waitForLog("MQTT: connected to 127.0.0.1:" + std::to_string(secure.port()) + " as tls2", 20s));
    EXPECT_EQ(trusted.stop().status, 0);

    const ProgramRun missing =
        runProgram(MIBBET_SERVE, {"--listen", "off", "--mqtt", secure.url(), "--mqtt-ca", "/nonexistent/ca.pem"}, bounded(10s));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("--mqtt-ca /nonexistent/ca.pem: No such file or directory"), std::string::npos) << missing.err;
}

// A node id given up: what it left at the broker is emptied, and the
// program ends.
TEST_F(HomeAssistant, ForgettingAnIdEmptiesWhatItLeftRetained)
{
    startServer("ha6");
    auto ha = homeAssistant("ha6");
    ASSERT_TRUE(ha->waitFor(MqttClient::on("homeassistant/sensor/ha6/last_result/config"), 20s));
    EXPECT_EQ(server->stop().status, 0);
    const ProgramRun forget =
        runProgram(MIBBET_SERVE, {"--mqtt", broker.url(), "--mqtt-id", "ha6", "--mqtt-forget"}, bounded(30s));
    EXPECT_EQ(forget.status, 0) << forget.err;
    EXPECT_NE(forget.out.find("emptied "), std::string::npos) << forget.out;
    MqttClient late(broker.port(), "late-ha6");
    late.subscribe("homeassistant/#");
    late.subscribe("mibbet/ha6/#");
    EXPECT_FALSE(late.waitFor([](const Message& m) { return m.retained; }, 2s)) << "something retained is left";
}

// What a newcomer finds retained under the prefix and the node: each
// topic's payload. The broker sends them as it acknowledges the
// subscriptions, before a message published after them: a marker of its
// own says when all have come.
std::map<std::string, std::string> retainedNow(const MqttBroker& broker, const std::string& id,
                                               const std::vector<std::string>& awaited)
{
    MqttClient late(broker.port(), "late-" + id + std::to_string(std::rand()));
    late.subscribe("homeassistant/#");
    late.subscribe("mibbet/" + id + "/#");
    late.publish("mibbet/" + id + "/marker", "end");
    late.waitFor(MqttClient::on("mibbet/" + id + "/marker", "end"), 10s);
    for (const std::string& topic : awaited)
        EXPECT_TRUE(late.waitFor(MqttClient::on(topic), 1s)) << topic << " is not retained";
    std::map<std::string, std::string> retained;
    for (const Message& m : late.messages()) {
        if (m.retained)
            retained[m.topic] = m.payload;
    }
    return retained;
}

// Every re-announcement (Home Assistant's birth, a SIGHUP, a reconnect)
// leaves each current config retained, and empties only those of routines
// that went.
TEST_F(HomeAssistant, ReannouncingKeepsEveryCurrentConfigAndEmptiesOnlyTheRemoved)
{
    auto ha = homeAssistant("ha9");
    startServer("ha9");
    ASSERT_TRUE(ha->waitFor(MqttClient::on("homeassistant/button/ha9/routine_show/config"), 20s));
    ASSERT_TRUE(ha->waitFor(MqttClient::on("homeassistant/sensor/ha9/last_result/config"), 20s));
    const std::vector<std::string> probe = {"homeassistant/button/ha9/routine_show/config",
                                            "homeassistant/sensor/ha9/last_result/config", "mibbet/ha9/status"};
    const std::map<std::string, std::string> first = retainedNow(broker, "ha9", probe);
    ASSERT_GT(first.size(), 16u);
    for (const auto& [topic, payload] : first)
        EXPECT_FALSE(payload.empty()) << topic;

    MqttClient birth(broker.port(), "birth-ha9");
    ha->clear();
    ASSERT_TRUE(birth.publish("homeassistant/status", "online"));
    ASSERT_TRUE(ha->waitFor(MqttClient::on("homeassistant/sensor/ha9/last_result/config"), 10s));
    EXPECT_EQ(retainedNow(broker, "ha9", probe), first) << "after Home Assistant's birth";

    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nother = [\"sing\"]\n"));
    ha->clear();
    server->signal(SIGHUP);
    ASSERT_TRUE(ha->waitFor(emptied("homeassistant/button/ha9/routine_show/config"), 10s));
    ASSERT_TRUE(ha->waitFor(MqttClient::on("homeassistant/button/ha9/routine_other/config"), 10s));
    std::map<std::string, std::string> expected = first;
    expected.erase("homeassistant/button/ha9/routine_show/config");
    const std::map<std::string, std::string> afterHup =
        retainedNow(broker, "ha9", {"homeassistant/button/ha9/routine_other/config", probe[1], probe[2]});
    for (const auto& [topic, payload] : expected)
        EXPECT_EQ(afterHup.count(topic), 1u) << topic << " is no longer retained";
    EXPECT_EQ(afterHup.count("homeassistant/button/ha9/routine_show/config"), 0u);
    EXPECT_EQ(afterHup.size(), expected.size() + 1);
}
