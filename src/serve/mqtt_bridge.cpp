/*
 * Turns MQTT messages into jobs of the queue and announces the remote's buttons to Home Assistant.
 * A connection leads to connected(), which subscribes, reports online and announces; after that
 * received() sorts messages, sending commands to take() and a Home Assistant restart back to
 * announce(). take() builds one Job out of a payload and submits it, and the result goes out
 * through publishResult() when the job has run, or at once when it is refused or was a stop. base_
 * prefixes the bridge's own topics, while id_ names its entities in discovery.
 */
#include "serve/mqtt_bridge.h"

#include "cmdline/iso_time.h"
#include "ir/commands.h"
#include "ir/failure_text.h"
#include "serve/job_json.h"
#include "serve/log.h"

#include <chrono>

using nlohmann::json;

namespace {

// Home Assistant's names for the six buttons.
std::string buttonName(std::string_view command)
{
    // The shift holds for a first letter in a-z only: 'p' (112) - 97 + 65 gives 80, 'P'.
    std::string name(command);
    if (!name.empty())
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// How a result names a command: its name, or its code as a word.
json commandWord(int code)
{
    // A string in both cases, so "command" in a result never changes its JSON type; the number
    // itself goes under "code".
    const std::string_view name = irCommandName(code);
    return name.empty() ? json(std::to_string(code)) : json(std::string(name));
}

} // namespace

// Members are initialised in the order the class declares them, so base_ has to be declared before
// connection_, whose status topic is built from it. The handlers capture this, which ties them to
// this very object.
MqttBridge::MqttBridge(EventLoop& loop, MqttSettings settings, JobQueue& queue, const RoutineLibrary& routines,
                       int defaultDelayMs)
    : queue_(queue), routines_(routines), defaultDelayMs_(defaultDelayMs), id_(settings.id), base_("mibbet/" + settings.id),
      connection_(loop, settings, base_ + "/status",
                  MqttConnection::Handlers{[this] { connected(); },
                                           [this](const MqttConnection::Message& m) { received(m); }})
{
}

bool MqttBridge::start(std::string& error)
{
    return connection_.start(error);
}

// A broker sends the last will only when a connection breaks, so a clean disconnect has to publish
// offline itself.
void MqttBridge::stop(std::function<void()> done)
{
    connection_.stop(base_ + "/status", "offline", std::move(done));
}

// Runs at each connection, so subscriptions, status and configs are renewed after a broker was
// lost, and routines reloaded meanwhile are picked up here.
void MqttBridge::connected()
{
    connection_.subscribe(base_ + "/command");
    connection_.subscribe("homeassistant/status");
    connection_.publish(base_ + "/status", "online", true);
    announce();
}

// One retained config per button, the six commands and every routine, all
// in one device; and a sensor with the last result.
void MqttBridge::announce()
{
    // The same identifiers in each config make Home Assistant group the entities under one device.
    const json device = {{"identifiers", json::array({id_})},
                         {"name", "Mibbet " + id_},
                         {"model", "Serial infrared remote"},
                         {"sw_version", MIBBET_VERSION}};
    const json origin = {{"name", "mibbet-serve"}, {"sw_version", MIBBET_VERSION}};
    // With id "den", the object "routine_movie" gets the topic
    // homeassistant/button/den/routine_movie/config and the unique_id den_routine_movie. The
    // "routine_" prefix keeps a routine from overwriting the config of a command with the same
    // name. Pressing sends the payload back to the command topic, where take() reads it as a plain
    // word.
    const auto button = [&](const std::string& object, const std::string& name, const std::string& press) {
        connection_.publish("homeassistant/button/" + id_ + "/" + object + "/config",
                            jsonText(json{{"name", name},
                                          {"unique_id", id_ + "_" + object},
                                          {"command_topic", base_ + "/command"},
                                          {"payload_press", press},
                                          {"availability_topic", base_ + "/status"},
                                          {"device", device},
                                          {"origin", origin}}),
                            true);
    };
    for (const IrNamedCommand& command : irNamedCommands)
        button(std::string(command.name), buttonName(command.name), std::string(command.name));
    // Held for as long as it is read: a SIGHUP may replace it meanwhile.
    const std::shared_ptr<const RoutineBook> book = routines_.book();
    std::set<std::string> now;
    for (const auto& [name, routine] : *book) {
        button("routine_" + name, "Routine " + name, name);
        now.insert(name);
    }
    // A routine that went away: an empty config removes its button.
    for (const std::string& name : announcedRoutines_) {
        if (now.count(name) == 0)
            connection_.publish("homeassistant/button/" + id_ + "/routine_" + name + "/config", "", true);
    }
    // Replaced only after the comparison above, which needs the previous set: going from {a, b} to
    // {b, c} publishes c and clears a.
    announcedRoutines_ = now;
    // The template shows the command, or the routine when the result has no command. Errors are
    // cut to 250 characters because Home Assistant limits a state to 255.
    connection_.publish("homeassistant/sensor/" + id_ + "/last_result/config",
                        jsonText(json{{"name", "Last result"},
                                      {"unique_id", id_ + "_last_result"},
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
    // Nothing is lost while offline: connected() announces the current book, and
    // announcedRoutines_ still holds the older names to clear.
    if (connection_.isConnected())
        announce();
}

void MqttBridge::received(const MqttConnection::Message& message)
{
    // Home Assistant says online when it starts, and the configs are sent again for it. This comes
    // before the retained check, so a retained online counts too.
    if (message.topic == "homeassistant/status") {
        if (message.payload == "online")
            announce();
        return;
    }
    if (message.retained) {
        // A broker that restarts replays retained messages: an old command
        // is never sent again.
        logLine("MQTT: ignored a retained command on " + irPrintable(message.topic));
        return;
    }
    take(message.payload);
}

// A command word, a code, a routine's name, or JSON as the API takes it.
void MqttBridge::take(const std::string& payload)
{
    json result{{"ok", false}};
    const auto refuse = [&](const std::string& why) {
        result["error"] = why;
        publishResult(result);
    };
    // Nothing larger is parsed, whoever sends it.
    if (payload.size() > kMaxJobRequest)
        return refuse("the command is " + jobwords::tooLarge(kMaxJobRequest));
    const std::shared_ptr<const RoutineBook> book = routines_.book();
    Job job;
    // Without exceptions, text that is no JSON gives a discarded value, which is no object. A bare
    // number such as 5 parses but is no object either, so both go on to be read as words.
    const json body = json::parse(payload, nullptr, false);
    if (body.is_object() && body.contains("stop")) {
        // {"stop": false} and a stop with any further key are refused, so a stop is never mixed
        // with a job.
        if (body.size() != 1 || body["stop"] != true)
            return refuse("a stop is {\"stop\": true} alone");
        // Set before the queue is asked, so a refusal also shows that it answers a stop.
        result["stop"] = true;
        const std::optional<Job> stopped = queue_.stopRunning();
        if (!stopped)
            return refuse(jobwords::kNothingToStop);
        result["ok"] = true;
        result[stopped->isRoutine() ? "routine" : "command"] = stopped->asked;
        return publishResult(result);
    }
    if (body.is_object()) {
        JsonJobRules rules;
        rules.kind = JsonJobKind::Either;
        rules.routines = book;
        rules.defaultDelayMs = defaultDelayMs_;
        rules.asker = JobAsker{FrontEnd::Mqtt, connection_.settings().host};
        std::variant<Job, JsonJobError> read = jobFromJson(body, rules);
        if (const auto* bad = std::get_if<JsonJobError>(&read))
            return refuse(bad->text);
        job = std::get<Job>(std::move(read));
    } else {
        job.asker = JobAsker{FrontEnd::Mqtt, connection_.settings().host};
        job.delayMs = defaultDelayMs_;
        job.asked = tidyWord(payload);
        // A command is tried first and the routine only when that fails, so a word that fits both
        // runs the command. Past this point one of the two is set, which the code below relies on
        // when it dereferences job.routine.
        if (!(job.code = commandOfWord(payload)) && !(job.routine = routineOfWord(payload, book))) {
            result["command"] = irPrintable(job.asked.substr(0, 64));
            return refuse(jobwords::kNeither);
        }
    }
    // Filled in before submitting, so that a refusal and a later outcome both name the job.
    if (job.code) {
        result["command"] = commandWord(*job.code);
        result["code"] = *job.code;
        result["name"] = commandNameOf(*job.code);
    } else {
        result["routine"] = job.routine->name;
    }
    // submit() takes the job over, and the callback still needs it to word the outcome.
    const Job asked = job;
    // The callback owns its copy of result, hence mutable, and leaves the local one for a refusal
    // below. It also uses this, so the bridge must still exist when it runs.
    const std::variant<JobQueue::Ticket, JobQueue::Refused> taken =
        queue_.submit(std::move(job), [this, asked, result](const JobOutcome& outcome) mutable {
            if (outcome.kind == JobOutcome::Kind::Sent) {
                result["ok"] = true;
                // Adding 500 rounds to the nearest millisecond: 1499 gives 1, 1500 gives 2.
                result["ms"] = ((asked.isRoutine() ? outcome.routine.elapsedUs : outcome.result.elapsedUs) + 500) / 1000;
            } else {
                result["error"] = outcomeWords(asked, outcome, queue_.device(), queue_.isShuttingDown());
            }
            publishResult(result);
        });
    // "ok" is still false here, as result was only copied into the callback.
    if (const auto* refused = std::get_if<JobQueue::Refused>(&taken))
        refuse(*refused == JobQueue::Refused::ShuttingDown ? jobwords::kShuttingDown : jobwords::kQueueFull);
}

// Taken by value, so stamping the time leaves the caller's result alone. Not retained: a client
// that subscribes later does not take an old result for a new one.
void MqttBridge::publishResult(json result)
{
    result["time"] = isoLocalTime(std::chrono::system_clock::now());
    connection_.publish(base_ + "/result", jsonText(result), false);
}
