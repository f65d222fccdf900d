// mibbet-serve as an MQTT device, against Debian's mosquitto broker: what a
// client joining later sees, commands from other clients, results,
// discovery for Home Assistant, and a broker that goes and comes back.

#include "ir/frames.h"

#include "frame_bytes.h"

#include "capture.h"
#include "http_client.h"
#include "lircd_exchange.h"
#include "mqtt_broker.h"
#include "mqtt_client.h"
#include "notify_socket.h"
#include "proc_status.h"
#include "serve_process.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using nlohmann::json;
using Message = MqttClient::Message;

namespace {

// Drives the real server between a broker and a virtual serial line and compares what appears on
// both sides. A fixture test starts the server under its own node id, lets a watcher subscribe,
// publishes through a second client, then reads the result topic and the bytes on the line. Order
// matters throughout: subscribe and wait for the announcement before publishing, and clear the
// watcher before an event whose message could be mistaken for an earlier one. The tests outside
// the fixture need a broker with a login, one that is down at the start, or none.
class Mqtt : public testing::Test {
protected:
    // GoogleTest skips the test body after a fatal failure here, so the tests can rely on a
    // running broker and an open line.
    void SetUp() override
    {
        ASSERT_TRUE(broker.isUp()) << "mosquitto did not start";
        ASSERT_TRUE(target.isOpen());
    }
    // Starts the server on the fixture's line and broker; whatever is in more follows the fixed
    // options, such as a routines file. A frame delay of 40 ms makes one transmission of twelve
    // frames last about 480 ms.
    void startServer(const std::string& id, std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--device", target.path(), "--delay", "40", "--mqtt", broker.url(), "--mqtt-id", id};
        args.insert(args.end(), more.begin(), more.end());
        // The new process is built before the assignment destroys the old one. A test that starts
        // a second server must therefore end the first beforehand, since both name the same device
        // and node id.
        server = std::make_unique<ServeProcess>(args);
        ASSERT_TRUE(server->isUp()) << server->printed();
    }
    // A client that subscribes to everything of the node, once it is online
    // and has announced itself (after which it says its last result again),
    // so that what the test makes it publish comes after.
    std::unique_ptr<MqttClient> watcher(const std::string& id)
    {
        // A broker drops a connected client when another connects under the same client id, so the
        // clients within a test need different names.
        auto client = std::make_unique<MqttClient>(broker.port(), "watcher-" + id);
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a client cannot do.
        EXPECT_TRUE(client->isConnected());
        client->subscribe("mibbet/" + id + "/#");
        client->subscribe("homeassistant/#");
        EXPECT_TRUE(client->waitFor(MqttClient::on("mibbet/" + id + "/status", "online"), 20s)) << "the server never said online";
        EXPECT_TRUE(client->waitFor(MqttClient::on("homeassistant/sensor/" + id + "/last_result/config"), 20s))
            << "the server never announced itself";
        return client;
    }

    // Members are destroyed in reverse order, so the server goes first, while its line and its
    // broker still exist. Keep it declared last.
    MqttBroker broker;
    VirtualSerial target;
    std::unique_ptr<ServeProcess> server;
};

} // namespace

// A broker sets the retained flag when it answers a new subscription from its store, not when it
// passes a message to a subscriber already there. That is why the check needs a second client
// which subscribes after everything was published.
TEST_F(Mqtt, AClientJoiningLaterSeesTheStatusAndEveryButtonRetained)
{
    startServer("node1");
    // Once the last config is out, a client that subscribes gets them all
    // from the broker, retained.
    ASSERT_TRUE(watcher("node1")->waitFor(MqttClient::on("homeassistant/sensor/node1/last_result/config"), 10s));
    auto watch = std::make_unique<MqttClient>(broker.port(), "late-node1");
    watch->subscribe("mibbet/node1/#");
    watch->subscribe("homeassistant/#");
    const std::optional<Message> status = watch->waitFor(MqttClient::on("mibbet/node1/status"), 5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->retained);
    for (const char* object : {"name", "sing", "party", "sleep", "dance", "sneeze"}) {
        // The object name appears in three places that must agree: the config topic, the unique id
        // after the node id, and the payload a press sends. For sing these are button/node1/sing,
        // node1_sing and sing.
        const std::string topic = std::string("homeassistant/button/node1/") + object + "/config";
        const std::optional<Message> config = watch->waitFor(MqttClient::on(topic), 5s);
        ASSERT_TRUE(config) << topic;
        EXPECT_TRUE(config->retained) << topic;
        const json button = json::parse(config->payload);
        EXPECT_EQ(button["unique_id"], std::string("node1_") + object);
        EXPECT_EQ(button["command_topic"], "mibbet/node1/command");
        EXPECT_EQ(button["payload_press"], object);
        EXPECT_EQ(button["availability_topic"], "mibbet/node1/status");
        EXPECT_EQ(button["device"]["identifiers"], json::array({"node1"}));
        EXPECT_TRUE(button["origin"]["name"].is_string());
    }
    // The sensor takes its attributes from the result topic, which ties the discovery entry to
    // what the server publishes after a command.
    const std::optional<Message> sensor = watch->waitFor(MqttClient::on("homeassistant/sensor/node1/last_result/config"), 5s);
    ASSERT_TRUE(sensor);
    EXPECT_EQ(json::parse(sensor->payload)["json_attributes_topic"], "mibbet/node1/result");
}

TEST_F(Mqtt, APressFromAnotherClientGoesOutAndItsResultIsPublished)
{
    startServer("node2");
    auto watch = watcher("node2");
    MqttClient press(broker.port(), "press-node2");
    // The payload is a bare command name; later tests also send a bare number and a JSON object to
    // the same topic.
    ASSERT_TRUE(press.publish("mibbet/node2/command", "dance"));
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));
    const std::optional<Message> result = watch->waitFor(MqttClient::on("mibbet/node2/result"), 10s);
    ASSERT_TRUE(result);
    // The flag would mark a message from the broker's store; without it, the result arrived live.
    EXPECT_FALSE(result->retained);
    const json answer = json::parse(result->payload);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["command"], "dance");
    EXPECT_EQ(answer["code"], 9);
    EXPECT_EQ(answer["name"], "dance");
    // Twelve frames at 40 ms each give a lower bound of 480 ms; there is no upper bound, so a slow
    // machine does not fail the test.
    EXPECT_GE(answer["ms"].get<int>(), 12 * 40);
    EXPECT_TRUE(answer["time"].is_string());

    // A bad payload: an error result, and nothing on the line. (The last
    // result also comes again after each announcement of the device.)
    watch->clear();
    // The bytes of the dance above must go, or the check for silence at the end would find them.
    target.clear();
    // Matching on the topic alone could pick up the repeated result of the dance. The default of
    // true means that a result without an ok field does not count as a refusal.
    const auto refusal = [](const Message& m) {
        return m.topic == "mibbet/node2/result" && json::parse(m.payload, nullptr, false).value("ok", true) == false;
    };
    // One unknown name, one code just past the highest, which is 15, and one valid name with a
    // delay of 5 that the server turns down.
    for (const char* bad : {"jump", "{\"command\": 16}", "{\"command\": \"sing\", \"delay\": 5}"}) {
        ASSERT_TRUE(press.publish("mibbet/node2/command", bad));
        const std::optional<Message> refused = watch->waitFor(refusal, 10s);
        ASSERT_TRUE(refused) << bad;
        EXPECT_TRUE(json::parse(refused->payload)["error"].is_string()) << bad;
        // Without this, the refusal of one payload would also satisfy the wait for the next.
        watch->clear();
    }
    EXPECT_FALSE(target.waitForBytes(1, 300ms));
}

// Home Assistant's last result follows every command the port sends,
// whichever front end asked: the page's, the daemon socket's, MQTT's.
TEST_F(Mqtt, EveryFrontEndsCommandHasItsResultPublished)
{
    ScratchDir dir;
    const std::string socket = dir.file("lircd");
    startServer("node13", {"--lircd", socket});
    auto watch = watcher("node13");
    watch->clear();
    const auto resultFrom = [](const std::string& from) {
        return [from](const Message& m) {
            return m.topic == "mibbet/node13/result" && json::parse(m.payload, nullptr, false).value("from", "") == from;
        };
    };
    EXPECT_EQ(postJson(server->base() + "/api/send", R"({"command": "sing"})").status, 200);
    const std::optional<Message> http = watch->waitFor(resultFrom("HTTP"), 10s);
    ASSERT_TRUE(http) << "no result for the page's send";
    EXPECT_EQ(json::parse(http->payload)["command"], "sing");
    EXPECT_EQ(json::parse(http->payload)["ok"], true);

    const int client = connectUnix(socket);
    ASSERT_GE(client, 0);
    EXPECT_EQ(lircdExchange(client, "SEND_ONCE mibbet party\n", 10s), "BEGIN\nSEND_ONCE mibbet party\nSUCCESS\nEND\n");
    close(client);
    const std::optional<Message> lircd = watch->waitFor(resultFrom("the daemon socket"), 10s);
    ASSERT_TRUE(lircd) << "no result for the daemon socket's send";
    EXPECT_EQ(json::parse(lircd->payload)["command"], "party");

    MqttClient press(broker.port(), "press-node13");
    ASSERT_TRUE(press.publish("mibbet/node13/command", "dance"));
    const std::optional<Message> mqtt = watch->waitFor(resultFrom("MQTT"), 10s);
    ASSERT_TRUE(mqtt) << "no result for the MQTT command";
    EXPECT_EQ(json::parse(mqtt->payload)["command"], "dance");
    ASSERT_TRUE(target.waitForBytes(3 * 144, 10s));
    EXPECT_EQ(target.bytes(), transmissionBytes({6, 5, 9}));
}

TEST_F(Mqtt, ARetainedCommandIsNeverSent)
{
    MqttClient old(broker.port(), "old-node3");
    // Published before the server exists, so the broker stores the command and hands it over as
    // soon as the server subscribes.
    ASSERT_TRUE(old.publish("mibbet/node3/command", "sing", true));
    startServer("node3");
    auto watch = watcher("node3");
    EXPECT_FALSE(target.waitForBytes(1, 1s)) << "a retained command was sent";
    old.publish("mibbet/node3/command", "", true); // the broker forgets it
    const ProgramRun run = server->stop();
    // Silence on the line could also mean that the command never arrived. The log line proves that
    // it did and was dropped on purpose.
    EXPECT_NE(run.err.find("MQTT: ignored a retained command on mibbet/node3/command"), std::string::npos) << run.err;
}

TEST_F(Mqtt, ACommandAndAnHttpSendAtOnceAreTwoWholeTransmissions)
{
    startServer("node4");
    auto watch = watcher("node4");
    MqttClient press(broker.port(), "press-node4");
    // The request runs on a thread of its own so that it is under way while the MQTT command is
    // published.
    auto http = std::async(std::launch::async, [&] { return postJson(server->base() + "/api/send", R"({"command": "sneeze"})"); });
    ASSERT_TRUE(press.publish("mibbet/node4/command", R"({"command": "party", "delay": 50})"));
    EXPECT_EQ(http.get().status, 200);
    ASSERT_TRUE(target.waitForBytes(288, 10s));
    const std::vector<std::uint8_t> bytes = target.bytes();
    // Either may win the race, so both orders pass: sneeze is 14 and party is 5. The different
    // delays change the timing of the frames and not their bytes.
    EXPECT_TRUE(bytes == transmissionBytes({14, 5}) || bytes == transmissionBytes({5, 14})) << "the frames mixed";
}

TEST_F(Mqtt, BrokerGoneAndBackBringsStatusConfigsAndCommandsBack)
{
    startServer("node5");
    // The client itself is dropped at once; the call is there for its waiting. The server must
    // have been connected before the broker stops, or this would test a first connection and not a
    // reconnect.
    watcher("node5");
    broker.stop();
    // The server still holds the URL from its command line, so the broker has to come back on the
    // same port.
    ASSERT_TRUE(broker.start());
    // persistence is off: everything retained is the server's doing again.
    auto watch = std::make_unique<MqttClient>(broker.port(), "watcher-again");
    watch->subscribe("mibbet/node5/#");
    watch->subscribe("homeassistant/button/node5/dance/config");
    ASSERT_TRUE(watch->waitFor(MqttClient::on("mibbet/node5/status", "online"), 45s)) << "no reconnect";
    ASSERT_TRUE(watch->waitFor(MqttClient::on("homeassistant/button/node5/dance/config"), 10s));
    MqttClient press(broker.port(), "press-node5");
    // A number as text is taken as a code. That it goes out shows that the server subscribed again
    // after reconnecting, and did not merely publish.
    ASSERT_TRUE(press.publish("mibbet/node5/command", "3"));
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    EXPECT_EQ(target.bytes(), transmissionBytes({3}));
    const ProgramRun run = server->stop();
    EXPECT_NE(run.err.find("MQTT: lost the broker"), std::string::npos) << run.err;
}

// The service manager's status line says whether the broker is reached,
// and follows it when the broker goes and comes back.
TEST_F(Mqtt, TheStatusLineSaysWhetherTheBrokerIsReached)
{
    ScratchDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.isOpen());
    const std::unique_ptr<ServeProcess> started = startManaged(
        dir.file("notify"), {"--device", target.path(), "--mqtt", broker.url(), "--mqtt-id", "node12"});
    ASSERT_TRUE(started->isUp()) << started->printed();
    EXPECT_EQ(manager.until("STATUS=idle; MQTT connected", 20s), "STATUS=idle; MQTT connected");
    broker.stop();
    EXPECT_EQ(manager.until("STATUS=idle; MQTT retrying", 20s), "STATUS=idle; MQTT retrying");
    ASSERT_TRUE(broker.start());
    EXPECT_EQ(manager.until("STATUS=idle; MQTT connected", 45s), "STATUS=idle; MQTT connected");
    EXPECT_EQ(started->stop().status, 0);
}

TEST_F(Mqtt, KilledServerLeavesOfflineAndACleanStopSaysItToo)
{
    startServer("node6");
    auto watch = watcher("node6");
    watch->clear();
    // SIGKILL cannot be caught, so the server has no chance to say anything. The offline message
    // must be the will it left with the broker when it connected.
    server->signal(SIGKILL);
    server->finish();
    EXPECT_TRUE(watch->waitFor(MqttClient::on("mibbet/node6/status", "offline"), 60s)) << "no last will";

    startServer("node6");
    ASSERT_TRUE(watch->waitFor(MqttClient::on("mibbet/node6/status", "online"), 20s));
    // The offline left by the kill would otherwise satisfy the last wait of this test.
    watch->clear();
    // After a proper disconnect a broker discards the will, so here the offline has to come from
    // the server itself.
    EXPECT_EQ(server->stop().status, 0);
    EXPECT_TRUE(watch->waitFor(MqttClient::on("mibbet/node6/status", "offline"), 5s));
}

TEST_F(Mqtt, HomeAssistantStartingAgainGetsTheConfigsAgain)
{
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nshow = [\"dance\", \"pause 1ms\", \"sing\"]\n"));
    startServer("node7", {"--routines", dir.file("r.toml")});
    auto watch = watcher("node7");
    // The watcher returns after the sensor config, which says nothing about the routine's button.
    // Waiting for that one before clearing keeps a late first announcement from passing as the
    // repeated one.
    ASSERT_TRUE(watch->waitFor(MqttClient::on("homeassistant/button/node7/routine_show/config"), 5s));
    watch->clear();
    MqttClient homeAssistant(broker.port(), "ha-node7");
    // Home Assistant publishes this when it starts; the test plays its part, and the server must
    // answer with its configs.
    ASSERT_TRUE(homeAssistant.publish("homeassistant/status", "online"));
    EXPECT_TRUE(watch->waitFor(MqttClient::on("homeassistant/button/node7/sneeze/config"), 5s));
    const std::optional<Message> routine = watch->waitFor(MqttClient::on("homeassistant/button/node7/routine_show/config"), 5s);
    ASSERT_TRUE(routine);
    // The topic carries the prefix routine_, but the press sends the plain routine name.
    EXPECT_EQ(json::parse(routine->payload)["payload_press"], "show");

    // The routine goes from the file: an empty config removes its button.
    watch->clear();
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\n"));
    server->signal(SIGHUP);
    // Matching the topic alone would also accept a full config sent again, so the payload must be
    // empty too.
    const std::optional<Message> removed =
        watch->waitFor([](const Message& m) { return m.topic == "homeassistant/button/node7/routine_show/config" && m.payload.empty(); }, 10s);
    EXPECT_TRUE(removed);
}

TEST(MqttUser, AUserWithAPasswordFromItsFileIsLetIn)
{
    MqttBroker broker(std::make_pair(std::string("remote"), std::string("s3cret-pass")));
    ASSERT_TRUE(broker.isUp());
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    // The file ends in a newline that is not part of the password the broker knows, so the login
    // works only if the server strips it.
    ASSERT_TRUE(writeFile(dir.file("password"), "s3cret-pass\n"));
    ASSERT_EQ(chmod(dir.file("password").c_str(), 0600), 0);
    // The URL names the user alone; a password inside it is refused, as the option cases below
    // check.
    ServeProcess server({"--device", target.path(), "--mqtt", "mqtt://remote@127.0.0.1:" + std::to_string(broker.port()),
                         "--mqtt-password-file", dir.file("password"), "--mqtt-id", "node8"});
    ASSERT_TRUE(server.isUp());
    MqttClient watch(broker.port(), "watcher-node8", std::make_pair(std::string("remote"), std::string("s3cret-pass")));
    ASSERT_TRUE(watch.isConnected());
    watch.subscribe("mibbet/node8/status");
    EXPECT_TRUE(watch.waitFor(MqttClient::on("mibbet/node8/status", "online"), 20s));
    const ProgramRun run = server.stop();
    EXPECT_NE(run.err.find("MQTT: connected to 127.0.0.1:" + std::to_string(broker.port()) + " as node8"), std::string::npos)
        << run.err;
    // Looking for only the first part of the password also finds it where the log holds it cut
    // short.
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << "the password reached the log";
}

TEST(MqttOptions, BadSettingsAreExit2BeforeAnythingStarts)
{
    RunOptions options;
    options.limit = 10s;
    options.emulator = MIBBET_EMULATOR;
    // Pairs a command line with a piece of the error text it must produce, so a case cannot pass
    // by failing for another reason.
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    for (const Case& c : {Case{{"--mqtt", "mqtt://user:pw@host"}, "holds a password"},
                          Case{{"--mqtt", "http://host"}, "is not mqtt://"},
                          Case{{"--mqtt", "mqtt://host:99999"}, "port"},
                          Case{{"--mqtt", "mqtt://"}, "names no host"},
                          Case{{"--mqtt", "mqtt://host", "--mqtt-id", "a/b"}, "MQTT id 'a/b'"},
                          Case{{"--mqtt", "mqtt://host", "--mqtt-password-file", "/nonexistent/pw"}, "No such file"},
                          Case{{"--mqtt-id", "x"}, "go with --mqtt"},
                          Case{{"--listen", "off"}, "serves nothing without --mqtt"}}) {
        std::vector<std::string> args = c.args;
        const ProgramRun r = runProgram(MIBBET_SERVE, args, options);
        // The message reads args[1], so a case needs at least two arguments.
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// After a power cut the server often starts before the broker: it is tried
// again, as a broker lost later is.
TEST(MqttStart, ABrokerDownAtTheStartIsTriedAgainUntilItComes)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.isUp());
    // Starting the broker and stopping it again yields a URL on which nothing listens, so the
    // first attempt is refused at once.
    broker.stop();
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path(), "--delay", "40", "--mqtt", broker.url(), "--mqtt-id", "node9"});
    // The server must count as up while its broker is still away.
    ASSERT_TRUE(server.isUp()) << server.printed();
    ASSERT_TRUE(broker.start());
    MqttClient watch(broker.port(), "watcher-node9");
    watch.subscribe("mibbet/node9/status");
    EXPECT_TRUE(watch.waitFor(MqttClient::on("mibbet/node9/status", "online"), 45s)) << "never connected";
    const ProgramRun run = server.stop();
    EXPECT_NE(run.err.find("MQTT: cannot reach " + broker.url() + " (Connection refused); trying again"), std::string::npos)
        << run.err;
}

// One size limit before anything is parsed, here as for HTTP: a payload
// over 1 KiB gets a result that says so, and the server goes on.
TEST_F(Mqtt, APayloadOverOneKiBIsRefusedUnreadAndTheServerGoesOn)
{
    startServer("node10");
    auto watch = watcher("node10");
    MqttClient press(broker.port(), "press-node10");
    // The sizes are 2,048 and 20,971,520 bytes, both over the limit of 1,024. A run of opening
    // brackets is broken JSON, so an answer that names the size and not the syntax shows that the
    // check came first.
    for (const std::size_t size : {std::size_t{2048}, std::size_t{20} << 20}) {
        // Drops the earlier result, which has the same text and would hide a missing answer to the
        // second size.
        watch->clear();
        ASSERT_TRUE(press.publish("mibbet/node10/command", std::string(size, '[')));
        const std::optional<Message> refused = watch->waitFor(MqttClient::on("mibbet/node10/result"), 30s);
        ASSERT_TRUE(refused) << size;
        EXPECT_EQ(json::parse(refused->payload)["error"], "the command is larger than 1024 bytes");
    }
    ASSERT_TRUE(press.publish("mibbet/node10/command", "dance"));
    EXPECT_TRUE(target.waitForBytes(144, 10s));
}

// One stop for every front end: a routine started over HTTP is stopped
// from MQTT, and the answer names it.
TEST_F(Mqtt, ARoutineStartedOverHttpIsStoppedFromMqtt)
{
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nlong = [\"dance\", \"pause 600s\", \"sing\"]\n"));
    startServer("node11", {"--routines", dir.file("r.toml")});
    auto watch = watcher("node11");
    // The request is answered only when the routine ends, so it has to wait on another thread
    // while the stop is sent.
    auto run = std::async(std::launch::async, [&] { return postJson(server->base() + "/api/run", R"({"routine": "long"})"); });
    // All 144 bytes of the dance are out, so the stop falls after the first step and well inside
    // the 600 s that follow.
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    watch->clear();
    MqttClient press(broker.port(), "press-node11");
    ASSERT_TRUE(press.publish("mibbet/node11/command", R"({"stop": true})"));
    const std::optional<Message> stopped = watch->waitFor(MqttClient::on("mibbet/node11/result"), 10s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(json::parse(stopped->payload)["ok"], true) << stopped->payload;
    EXPECT_EQ(json::parse(stopped->payload)["routine"], "long") << stopped->payload;
    EXPECT_EQ(run.get().status, 409);
    // Only the dance was sent; the sing after the pause must not follow once the routine is
    // stopped.
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));
}

namespace {

// A port where no broker answers: each connection is taken and closed at
// once, and when it came is kept.
class ClosingPort {
public:
    explicit ClosingPort(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 8) == 0;
    }
    ~ClosingPort() { close(fd_); }
    ClosingPort(const ClosingPort&) = delete;
    ClosingPort& operator=(const ClosingPort&) = delete;

    bool isListening() const { return listening_; }
    // When each of the next count connections came; fewer when limit passed.
    std::vector<std::chrono::steady_clock::time_point> take(int count, std::chrono::milliseconds limit)
    {
        std::vector<std::chrono::steady_clock::time_point> times;
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (static_cast<int>(times.size()) < count && std::chrono::steady_clock::now() < giveUp) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            times.push_back(std::chrono::steady_clock::now());
            close(client);
        }
        return times;
    }

private:
    int fd_ = -1;
    bool listening_ = false;
};

double secondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

// Without a broker the pause between tries doubles; a good connection
// starts it over, so that a broker that restarts is found again quickly.
TEST(MqttStart, TheBackOffGrowsAndAGoodConnectionResetsIt)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.isUp());
    broker.stop();
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    std::optional<ClosingPort> nobody(std::in_place, broker.port());
    ASSERT_TRUE(nobody->isListening());
    ServeProcess server({"--device", target.path(), "--delay", "40", "--mqtt", broker.url(), "--mqtt-id", "node11"});
    ASSERT_TRUE(server.isUp()) << server.printed();
    const auto tries = nobody->take(4, 20s);
    ASSERT_EQ(tries.size(), 4u);
    const double first = secondsBetween(tries[0], tries[1]);
    const double second = secondsBetween(tries[1], tries[2]);
    const double third = secondsBetween(tries[2], tries[3]);
    EXPECT_GT(second, 1.5 * first) << first << " s, then " << second << " s";
    EXPECT_GT(third, 1.5 * second) << second << " s, then " << third << " s";

    nobody.reset();
    ASSERT_TRUE(broker.start());
    MqttClient watch(broker.port(), "watcher-node11");
    watch.subscribe("mibbet/node11/status");
    ASSERT_TRUE(watch.waitFor(MqttClient::on("mibbet/node11/status", "online"), 45s)) << "never connected";
    broker.stop();
    const auto lost = std::chrono::steady_clock::now();
    nobody.emplace(broker.port());
    ASSERT_TRUE(nobody->isListening());
    const auto again = nobody->take(1, 20s);
    ASSERT_EQ(again.size(), 1u);
    // A second or so (three if the first try came before the port was
    // listening again), against the eight and more it had come to.
    EXPECT_LT(secondsBetween(lost, again[0]), third) << "the back-off went on from where it was";
    EXPECT_EQ(server.stop().status, 0);
}

// Forgetting an id against a broker that does not answer ends at once on
// SIGTERM or SIGINT, not at the end of its bound, and says what it did not
// do.
TEST(MqttForget, AStopSignalEndsItAtOnce)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.isUp());
    broker.stop();
    for (const int signal : {SIGTERM, SIGINT}) {
        // Less than its own bound of 20 s: one that went on to it is killed
        // and counted as timed out.
        RunOptions options;
        options.limit = 15s;
        options.emulator = MIBBET_EMULATOR;
        StartedProgram forget(MIBBET_SERVE, {"--mqtt", broker.url(), "--mqtt-id", "node12", "--mqtt-forget"}, options);
        // Once it has tried the broker, its stop signals are blocked, to be
        // read by its loop (the blocked mask in /proc is the emulator's own
        // under the ARM emulator, so it is no sign there).
        ASSERT_TRUE(forget.waitForError("MQTT: cannot reach", 10s));
        forget.signal(signal);
        const ProgramRun run = forget.finish();
        EXPECT_FALSE(run.timedOut) << "it went on to its bound";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("stopped before the broker's retained topics of node12 were all emptied"), std::string::npos)
            << run.err;
    }
}

// A TLS broker's port that refuses the connection is said at once with the
// system's words, and tried again after the back-off, without spinning.
TEST(MqttStart, ARefusedTlsConnectionIsSaidAndNoSpin)
{
    MqttBroker broker{MqttBroker::Tls{}};
    ASSERT_TRUE(broker.isUp());
    broker.stop();
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path(), "--listen", "off", "--mqtt", broker.url(), "--mqtt-id", "node13"});
    const std::string said = "MQTT: cannot reach " + broker.url() + " (Connection refused); trying again";
    EXPECT_TRUE(server.waitForLog(said, 10s));
    const long before = cpuTicks(server.pid());
    std::this_thread::sleep_for(2s);
    const long used = cpuTicks(server.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "the server spun: " << used << " ticks in 2 s";
    EXPECT_EQ(server.stop().status, 0);
}
