#include "serve/mqtt_bridge.h"

#include "cmdline/iso_time.h"
#include "cmdline/numbers.h"
#include "ir/commands.h"
#include "ir/defaults.h"
#include "ir/failure_text.h"
#include "ir/frames.h"
#include "serve/api.h"
#include "serve/log.h"

#include <mosquitto.h>

#include <chrono>

using nlohmann::json;

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kQos = 1;

MqttBridge& bridgeOf(void* self)
{
    return *static_cast<MqttBridge*>(self);
}

void onConnect(mosquitto*, void* self, int code)
{
    bridgeOf(self).connected(code);
}

void onDisconnect(mosquitto*, void* self, int code)
{
    bridgeOf(self).disconnected(code);
}

void onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    if (message != nullptr)
        bridgeOf(self).received(*message);
}

// Home Assistant's names for the six buttons.
std::string buttonName(std::string_view command)
{
    std::string name(command);
    if (!name.empty())
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

std::string resultError(const SendOutcome& outcome, const std::string& device)
{
    switch (outcome.kind) {
    case SendOutcome::Kind::Failed:
        return irFailureText(device, outcome.result);
    case SendOutcome::Kind::Stopped:
        return "stopped after " + std::to_string(outcome.routine.stepsDone) + " of " + std::to_string(outcome.routine.steps)
               + " steps";
    case SendOutcome::Kind::ShutDown:
        return "the server is shutting down; the command was not sent";
    case SendOutcome::Kind::Sent:
        break;
    }
    return {};
}

} // namespace

MqttBridge::MqttBridge(MqttSettings settings, SendQueue& queue, const RoutineLibrary& routines, int defaultDelayMs)
    : settings_(std::move(settings)), queue_(queue), routines_(routines), defaultDelayMs_(defaultDelayMs),
      base_("mibbet/" + settings_.id)
{
}

MqttBridge::~MqttBridge()
{
    stop();
    if (client_ != nullptr)
        mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

bool MqttBridge::start(std::string& error)
{
    mosquitto_lib_init();
    client_ = mosquitto_new(settings_.id.c_str(), true, this);
    if (client_ == nullptr) {
        error = "cannot make an MQTT client: " + irErrorText(errno);
        return false;
    }
    mosquitto_connect_callback_set(client_, onConnect);
    mosquitto_disconnect_callback_set(client_, onDisconnect);
    mosquitto_message_callback_set(client_, onMessage);
    // The broker says offline for us when we vanish; retained, so that a
    // client joining later knows too.
    const std::string status = base_ + "/status";
    mosquitto_will_set(client_, status.c_str(), 7, "offline", kQos, true);
    if (settings_.user)
        mosquitto_username_pw_set(client_, settings_.user->c_str(),
                                  settings_.password ? settings_.password->c_str() : nullptr);
    if (settings_.tls) {
        const int tls = settings_.caFile ? mosquitto_tls_set(client_, settings_.caFile->c_str(), nullptr, nullptr, nullptr, nullptr)
                                         : mosquitto_tls_set(client_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
        if (tls != MOSQ_ERR_SUCCESS) {
            error = "MQTT over TLS: " + std::string(mosquitto_strerror(tls));
            return false;
        }
    }
    // 1 s, doubling up to 30 s, between tries while the broker is away.
    mosquitto_reconnect_delay_set(client_, 1, 30, true);
    deliverer_ = std::thread([this] { deliver(); });
    const int connect = mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
    if (connect != MOSQ_ERR_SUCCESS) {
        logLine("MQTT: cannot reach " + irPrintable(settings_.host) + ":" + std::to_string(settings_.port) + " ("
                + (connect == MOSQ_ERR_ERRNO ? irErrorText(errno) : std::string(mosquitto_strerror(connect)))
                + "); trying again");
        lostSaid_ = true;
    }
    const int loop = mosquitto_loop_start(client_);
    if (loop != MOSQ_ERR_SUCCESS) {
        error = "cannot start the MQTT client: " + std::string(mosquitto_strerror(loop));
        return false;
    }
    started_ = true;
    return true;
}

void MqttBridge::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (deliverer_.joinable())
        deliverer_.join();
    if (!started_)
        return;
    // Queued before the disconnect, so it goes out first.
    publish(base_ + "/status", "offline", true);
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
}

void MqttBridge::connected(int code)
{
    if (code != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lostSaid_)
            logLine("MQTT: the broker refused the connection: " + std::string(mosquitto_connack_string(code)));
        lostSaid_ = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        online_ = true;
        lostSaid_ = false;
    }
    logLine("MQTT: connected to " + irPrintable(settings_.host) + ":" + std::to_string(settings_.port) + " as "
            + settings_.id);
    const std::string command = base_ + "/command";
    mosquitto_subscribe(client_, nullptr, command.c_str(), kQos);
    mosquitto_subscribe(client_, nullptr, "homeassistant/status", kQos);
    publish(base_ + "/status", "online", true);
    announce();
}

void MqttBridge::disconnected(int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    online_ = false;
    // Once per outage, not once per try.
    if (code != 0 && !lostSaid_ && !stopping_) {
        logLine("MQTT: lost the broker; trying again every few seconds");
        lostSaid_ = true;
    }
}

void MqttBridge::publish(const std::string& topic, const std::string& payload, bool retain)
{
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos, retain);
}

// One retained config per button, the six commands and every routine, all
// in one device; and a sensor with the last result.
void MqttBridge::announce()
{
    const json device = {{"identifiers", json::array({settings_.id})},
                         {"name", "Mibbet " + settings_.id},
                         {"model", "Serial infrared remote"},
                         {"sw_version", MIBBET_VERSION}};
    const json origin = {{"name", "mibbet-serve"}, {"sw_version", MIBBET_VERSION}};
    const auto button = [&](const std::string& object, const std::string& name, const std::string& press) {
        publish("homeassistant/button/" + settings_.id + "/" + object + "/config",
                jsonText(json{{"name", name},
                              {"unique_id", settings_.id + "_" + object},
                              {"command_topic", base_ + "/command"},
                              {"payload_press", press},
                              {"availability_topic", base_ + "/status"},
                              {"device", device},
                              {"origin", origin}}),
                true);
    };
    for (const IrNamedCommand& command : irNamedCommands)
        button(std::string(command.name), buttonName(command.name), std::string(command.name));
    std::set<std::string> now;
    for (const auto& [name, routine] : *routines_.book()) {
        button("routine_" + name, "Routine " + name, name);
        now.insert(name);
    }
    // A routine that went away: an empty config removes its button.
    std::set<std::string> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& name : announcedRoutines_) {
            if (now.count(name) == 0)
                gone.insert(name);
        }
        announcedRoutines_ = now;
    }
    for (const std::string& name : gone)
        publish("homeassistant/button/" + settings_.id + "/routine_" + name + "/config", "", true);
    publish("homeassistant/sensor/" + settings_.id + "/last_result/config",
            jsonText(json{{"name", "Last result"},
                          {"unique_id", settings_.id + "_last_result"},
                          {"state_topic", base_ + "/result"},
                          {"value_template", "{% if value_json.ok %}sent {{ value_json.command | default(value_json.routine) }}"
                                             "{% else %}{{ value_json.error | truncate(250) }}{% endif %}"},
                          {"json_attributes_topic", base_ + "/result"},
                          {"availability_topic", base_ + "/status"},
                          {"device", device},
                          {"origin", origin}}),
            true);
}

void MqttBridge::routinesChanged()
{
    bool online;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        online = online_;
    }
    if (online)
        announce();
}

void MqttBridge::received(const mosquitto_message& message)
{
    const std::string topic = message.topic != nullptr ? message.topic : "";
    const std::string payload(static_cast<const char*>(message.payload), static_cast<std::size_t>(std::max(message.payloadlen, 0)));
    if (topic == "homeassistant/status") {
        if (payload == "online")
            announce();
        return;
    }
    if (message.retain) {
        // A broker that restarts replays retained messages: an old command
        // is never sent again.
        logLine("MQTT: ignored a retained command on " + irPrintable(topic));
        return;
    }
    take(payload);
}

// A command word, a code, a routine's name, or JSON as the API takes it.
void MqttBridge::take(const std::string& payload)
{
    json result{{"ok", false}};
    int delayMs = defaultDelayMs_;
    std::optional<int> code;
    std::shared_ptr<const Routine> routine;
    const json body = json::parse(payload, nullptr, false);
    const auto refuse = [&](const std::string& why) {
        result["error"] = why;
        publishResult(result);
    };
    if (body.is_object()) {
        for (const auto& [key, value] : body.items()) {
            if (key != "command" && key != "routine" && key != "delay")
                return refuse("unknown key '" + irPrintable(key) + "'");
        }
        if (body.contains("delay")) {
            const json& delay = body["delay"];
            if (!delay.is_number_integer() || !isIrDelayInRange(delay.get<long long>()))
                return refuse("the delay must be a whole number of milliseconds from " + std::to_string(kIrMinDelayMs)
                              + " to " + std::to_string(kIrMaxDelayMs));
            delayMs = static_cast<int>(delay.get<long long>());
        }
        if (body.contains("command") == body.contains("routine"))
            return refuse("give a command or a routine");
        if (body.contains("command")) {
            const json& value = body["command"];
            if (value.is_string())
                code = irCommandByName(value.get<std::string>());
            else if (value.is_number_integer() && isIrCommandCode(static_cast<int>(value.get<long long>()))
                     && value.get<long long>() == static_cast<int>(value.get<long long>()))
                code = static_cast<int>(value.get<long long>());
            if (!code)
                return refuse("the command must be a name (name, sing, party, sleep, dance, sneeze) or a code from 0 to 15");
        } else {
            const json& value = body["routine"];
            routine = value.is_string() ? routines_.find(value.get<std::string>()) : nullptr;
            if (!routine)
                return refuse("no such routine");
            result["routine"] = routine->name;
        }
    } else {
        std::string word = payload;
        while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' '))
            word.pop_back();
        if ((code = irCommandByName(word))) {
        } else if (const std::optional<int> number = parseWholeNumber(word); number && isIrCommandCode(*number)) {
            code = number;
        } else if ((routine = routines_.find(word))) {
            result["routine"] = routine->name;
        } else {
            result["command"] = irPrintable(word.substr(0, 64));
            return refuse("not a command, a code from 0 to 15, or a routine");
        }
    }
    if (code) {
        result["command"] = irCommandName(*code).empty() ? json(std::to_string(*code)) : json(std::string(irCommandName(*code)));
        result["code"] = *code;
        result["name"] = commandNameOf(*code);
    }
    std::optional<std::future<SendOutcome>> accepted =
        code ? queue_.submit(*code, delayMs) : queue_.submitRoutine(routine, delayMs);
    if (!accepted)
        return refuse(queue_.isShuttingDown() ? "the server is shutting down; the command was not sent"
                                              : "too many commands are waiting; try again shortly");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(Pending{std::move(*accepted), result});
    }
    wake_.notify_all();
}

void MqttBridge::publishResult(json result)
{
    result["time"] = isoLocalTime(std::chrono::system_clock::now());
    publish(base_ + "/result", jsonText(result), false);
}

// The results in the order the queue runs the jobs, on a thread of their
// own, so that the client library's thread never waits for a transmission.
void MqttBridge::deliver()
{
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (pending_.empty())
            return;
        Pending next = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        const SendOutcome outcome = next.outcome.get();
        json result = next.result;
        if (outcome.kind == SendOutcome::Kind::Sent) {
            result["ok"] = true;
            if (result.contains("routine")) {
                result["ms"] = (outcome.routine.elapsedUs + 500) / 1000;
            } else {
                result["ms"] = (outcome.result.elapsedUs + 500) / 1000;
            }
        } else {
            result["error"] = resultError(outcome, queue_.device());
        }
        publishResult(result);
    }
}
