/*
 * Keeps a broker's retained Home Assistant discovery configs in step with the entities a program
 * has now. Discovery subscribes on connecting, waits briefly, then publishes a config for each
 * entity; published_ remembers the last round's topics so that the next can empty those that are
 * gone, while received() empties leftovers of earlier runs. Forgetting is the reverse: it collects
 * what the broker retains for an id, empties it and reports how many topics that was. Both run on
 * callbacks from the event loop and the connection.
 */
#include "mqtt/discovery.h"

#include "ir/failure_text.h"

#include <random>
#include <set>

using nlohmann::json;

namespace {

// Home Assistant asks for a short random wait before the configs, so that
// its restart does not meet every device at once.
std::chrono::milliseconds shortRandomWhile()
{
    // Seeded once, at the first call, and used for all later waits.
    static std::mt19937 random{std::random_device{}()};
    // Both ends are included: 300 to 2000 ms.
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2000)(random));
}

std::string jsonText(const json& value)
{
    // Text that is not valid UTF-8 gets replacement characters; the default handler would throw
    // from dump().
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// PREFIX/COMPONENT/ID/OBJECT/config of this id, any component and object.
bool isConfigOf(const std::string& topic, const std::string& prefix, const std::string& id)
{
    // rfind from position 0 is a prefix test. The size test comes before the subtraction, which
    // would otherwise wrap round for a short topic.
    if (topic.rfind(prefix + "/", 0) != 0 || topic.size() < 7 || topic.compare(topic.size() - 7, 7, "/config") != 0)
        return false;
    // The 8 is one slash plus the seven characters of "/config": homeassistant/button/a1/on/config
    // leaves "button/a1/on". For homeassistant/config the length wraps to npos and leaves
    // "config", which has no slash and so fails below.
    const std::string middle = topic.substr(prefix.size() + 1, topic.size() - prefix.size() - 8);
    const std::size_t first = middle.find('/');
    // Without a first slash there is no second either; the id must lie between the two, and a
    // third slash rules the topic out.
    const std::size_t second = first == std::string::npos ? first : middle.find('/', first + 1);
    return second != std::string::npos && middle.substr(first + 1, second - first - 1) == id
           && middle.find('/', second + 1) == std::string::npos;
}

} // namespace

// The entities come as a function, called afresh whenever they are needed, so a changed list is
// seen at the next announcement.
Discovery::Discovery(EventLoop& loop, MqttConnection& connection, DiscoveryDevice device, Entities entities,
                     std::function<void()> announced)
    : loop_(loop), connection_(connection), device_(std::move(device)), entities_(std::move(entities)),
      announced_(std::move(announced))
{
}

std::string Discovery::birthTopic() const
{
    return connection_.settings().discoveryPrefix + "/status";
}

std::string Discovery::configTopic(const DiscoveryEntity& entity) const
{
    const MqttSettings& settings = connection_.settings();
    return settings.discoveryPrefix + "/" + entity.component + "/" + settings.id + "/" + entity.object + "/config";
}

void Discovery::connected()
{
    const MqttSettings& settings = connection_.settings();
    connection_.subscribe(birthTopic());
    // What the broker keeps of this id comes back retained: the configs of
    // earlier runs among them.
    connection_.subscribe(settings.discoveryPrefix + "/+/" + settings.id + "/+/config");
    announceSoon();
}

void Discovery::announceSoon()
{
    // Assigning drops a wait already under way, so several causes close together lead to one
    // announcement.
    later_ = loop_.after(shortRandomWhile(), [this] { announce(); });
}

bool Discovery::received(const MqttConnection::Message& message)
{
    const MqttSettings& settings = connection_.settings();
    if (message.topic == birthTopic()) {
        // Home Assistant says "online" when it has started and then needs the configs again. Any
        // other payload is taken as handled, with nothing done.
        if (message.payload == "online")
            announceSoon();
        return true;
    }
    if (!isConfigOf(message.topic, settings.discoveryPrefix, settings.id))
        return false;
    // A config the broker kept from before that is no current one: a
    // button Home Assistant would show for nothing. Emptied.
    if (message.retained && !message.payload.empty()) {
        // Compared with the entities of this moment, not with published_, which is still empty
        // before the first announcement.
        bool current = false;
        for (const DiscoveryEntity& entity : entities_())
            current = current || configTopic(entity) == message.topic;
        // An empty retained message makes the broker drop the topic. If it comes back here, its
        // empty payload fails the test above, so it is not answered again.
        if (!current)
            connection_.publish(message.topic, "", true);
    }
    return true;
}

void Discovery::announce()
{
    // The connection may have gone during the wait; published_ then stays as it was.
    if (!connection_.isConnected())
        return;
    const MqttSettings& settings = connection_.settings();
    json device = {{"identifiers", json::array({settings.id})},
                   {"name", settings.deviceName},
                   {"manufacturer", "Mibbet"},
                   {"model", device_.model},
                   {"sw_version", MIBBET_VERSION}};
    if (device_.configurationUrl)
        device["configuration_url"] = *device_.configurationUrl;
    const json origin = {{"name", device_.program}, {"sw_version", MIBBET_VERSION}};
    std::set<std::string> now;
    for (const DiscoveryEntity& entity : entities_()) {
        // A copy, so the three keys set below replace any of the same name without touching the
        // entity.
        json config = entity.config;
        // Id "a1" and object "on" give "a1_on".
        config["unique_id"] = settings.id + "_" + entity.object;
        config["device"] = device;
        config["origin"] = origin;
        connection_.publish(configTopic(entity), jsonText(config), true);
        now.insert(configTopic(entity));
    }
    // One announced before that is gone now (a routine the file no longer
    // has): an empty config removes it.
    for (const std::string& topic : published_) {
        if (now.count(topic) == 0)
            connection_.publish(topic, "", true);
    }
    // Replaced only after the comparison above, which needs the former round's topics.
    published_ = std::move(now);
    if (announced_)
        announced_();
}

// The done callback gets the number of topics emptied, or -1 when the time ran out first.
Forgetting::Forgetting(EventLoop& loop, MqttSettings settings, std::function<void(int)> done)
    : loop_(loop), settings_(settings),
      connection_(loop, settings, "",
                  MqttConnection::Handlers{[this] { connected(); },
                                           [this](const MqttConnection::Message& m) { received(m); },
                                           {}}),
      done_(std::move(done))
{
}

bool Forgetting::start(std::string& error)
{
    if (!connection_.start(error))
        return false;
    // Bounds the whole run, connecting included. Exchanging done_ for null lets whichever comes
    // first, this or finish(), report, and the other finds nothing to call.
    bound_ = loop_.after(std::chrono::seconds(20), [this] {
        if (auto done = std::exchange(done_, nullptr))
            done(-1);
    });
    return true;
}

void Forgetting::connected()
{
    connection_.subscribe(settings_.discoveryPrefix + "/+/" + settings_.id + "/+/config");
    connection_.subscribe("mibbet/" + settings_.id + "/#");
    // The broker sends what it keeps at once; a quiet moment ends it.
    quiet_ = loop_.after(std::chrono::seconds(2), [this] { finish(); });
}

void Forgetting::received(const MqttConnection::Message& message)
{
    // Live messages are passed over, and so are empty ones, which leave nothing to remove.
    if (message.retained && !message.payload.empty()) {
        topics_.push_back(message.topic);
        // Each find sets the wait to one second from now: with finds at 0.5 s and 0.9 s after
        // connecting, finish() runs at about 1.9 s, and with none at 2 s.
        quiet_.restart(std::chrono::seconds(1));
    }
}

void Forgetting::finish()
{
    for (const std::string& topic : topics_)
        connection_.publish(topic, "", true);
    // Counted before stopping and captured by value, for the callback that runs once the
    // connection has stopped.
    const int emptied = static_cast<int>(topics_.size());
    connection_.stop("", "", [this, emptied] {
        if (auto done = std::exchange(done_, nullptr))
            done(emptied);
    });
}
