#include "serve/mqtt/mqtt_bridge.h"

#include "text/words.h"
#include "text/iso_time.h"
#include "ir/commands.h"
#include "text/printable.h"
#include "ir/frames.h"
#include "serve/jobs/job_json.h"
#include "serve/jobs/log.h"

#include <chrono>

using nlohmann::json;

namespace {

// Home Assistant's names for the six buttons.
std::string buttonName(std::string_view command)
{
    std::string name(command);
    if (!name.empty())
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// How a result names a command: its name, or its code as a word.
json commandWord(int code)
{
    const std::string_view name = irCommandName(code);
    return name.empty() ? json(std::to_string(code)) : json(std::string(name));
}

// What a result says of its job: the command, or the routine.
void describe(json& result, const Job& job)
{
    if (job.code) {
        result["command"] = commandWord(*job.code);
        result["code"] = *job.code;
        result["name"] = commandNameOf(*job.code);
    } else if (job.routine) {
        result["routine"] = job.routine->name;
    }
}

} // namespace

MqttBridge::MqttBridge(EventLoop& loop, MqttSettings settings, JobQueue& queue, const RoutineLibrary& routines,
                       int defaultDelayMs, std::optional<std::string> configurationUrl)
    : queue_(queue), routines_(routines), defaultDelayMs_(defaultDelayMs), base_("mibbet/" + settings.id),
      connection_(loop, settings, base_ + "/status",
                  MqttConnection::Handlers{[this] { connected(); },
                                           [this](const MqttConnection::Message& m) { received(m); },
                                           [this] {
                                               if (changed_)
                                                   changed_();
                                           }}),
      discovery_(loop, connection_, DiscoveryDevice{"Serial infrared remote", "mibbet-serve", std::move(configurationUrl)},
                 [this] { return entities(); },
                 [this] {
                     // Home Assistant knows the last result again, though
                     // results stay unretained.
                     if (lastResult_)
                         connection_.publish(base_ + "/result", *lastResult_, false);
                 })
{
}

bool MqttBridge::start(std::string& error)
{
    queue_.onRan([this](const Job& job, const JobOutcome& outcome) { ran(job, outcome); });
    return connection_.start(error);
}

void MqttBridge::stop(std::function<void()> done)
{
    connection_.stop(base_ + "/status", "offline", std::move(done));
}

void MqttBridge::connected()
{
    connection_.subscribe(base_ + "/command");
    connection_.publish(base_ + "/status", "online", true);
    discovery_.connected();
    if (changed_)
        changed_();
}

// A button per named command and per routine; one for each of the ten
// codes without a name, off until the person turns it on; a Stop; and a
// sensor with the last result.
std::vector<DiscoveryEntity> MqttBridge::entities() const
{
    const auto button = [&](const std::string& object, const std::string& name, const std::string& press) {
        return DiscoveryEntity{"button", object,
                               json{{"name", name},
                                    {"command_topic", base_ + "/command"},
                                    {"payload_press", press},
                                    {"qos", 1},
                                    {"availability_topic", base_ + "/status"}}};
    };
    std::vector<DiscoveryEntity> all;
    for (const IrNamedCommand& command : irNamedCommands)
        all.push_back(button(std::string(command.name), buttonName(command.name), std::string(command.name)));
    for (int code = 0; code < kIrCommandCount; ++code) {
        if (!irCommandName(code).empty())
            continue;
        DiscoveryEntity entity = button("code" + std::to_string(code), "Code " + std::to_string(code), std::to_string(code));
        entity.config["enabled_by_default"] = false;
        all.push_back(std::move(entity));
    }
    all.push_back(button("stop", "Stop", "{\"stop\": true}"));
    // Held for as long as it is read: a SIGHUP may replace it meanwhile.
    const std::shared_ptr<const RoutineBook> book = routines_.book();
    for (const auto& [name, routine] : *book)
        all.push_back(button("routine_" + name, "Routine " + name, name));
    all.push_back(DiscoveryEntity{
        "sensor", "last_result",
        json{{"name", "Last result"},
             {"state_topic", base_ + "/result"},
             {"value_template", "{% if value_json.ok %}sent {{ value_json.command | default(value_json.routine) }}"
                                "{% else %}{{ value_json.error | truncate(250) }}{% endif %}"},
             {"json_attributes_topic", base_ + "/result"},
             {"entity_category", "diagnostic"},
             {"availability_topic", base_ + "/status"}}});
    return all;
}

void MqttBridge::routinesChanged()
{
    discovery_.announce();
}

void MqttBridge::received(const MqttConnection::Message& message)
{
    if (discovery_.received(message) || message.topic != base_ + "/command")
        return;
    // An empty payload is how a retained message is cleared: no command.
    if (message.payload.empty())
        return;
    if (message.retained) {
        // A command published with the retain flag went out when it came;
        // the broker replays it at each connection, where it is never sent
        // again, and cleared so that it is not replayed any more.
        logLine("MQTT: ignored a retained command on " + printable(message.topic) + " and cleared it");
        connection_.publish(message.topic, "", true);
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
    const json body = json::parse(payload, nullptr, false);
    if (body.is_object() && body.contains("stop")) {
        if (body.size() != 1 || body["stop"] != true)
            return refuse("a stop is {\"stop\": true} alone");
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
        job.asked = std::string(trimmed(payload));
        if (!(job.code = irCommandOfWord(trimmed(payload))) && !(job.routine = routineOfWord(payload, book))) {
            result["command"] = printable(job.asked.substr(0, 64));
            return refuse(jobwords::neither());
        }
    }
    describe(result, job); // for a refusal
    // Its result comes with every other front end's, once it has run.
    const std::variant<JobQueue::Ticket, JobQueue::Refusal> taken =
        queue_.submit(std::move(job), [](const JobOutcome&) {});
    if (const auto* refused = std::get_if<JobQueue::Refusal>(&taken))
        refuse(refused->words);
}

// What the port did for a job, whichever front end asked for it.
void MqttBridge::ran(const Job& job, const JobOutcome& outcome)
{
    json result{{"ok", outcome.kind == JobOutcome::Kind::Sent}, {"from", frontEndWords(job.asker.frontEnd)}};
    describe(result, job);
    if (outcome.kind == JobOutcome::Kind::Sent)
        result["ms"] = ((job.isRoutine() ? outcome.routine.elapsedUs : outcome.result.elapsedUs) + 500) / 1000;
    else
        result["error"] = outcomeWords(job, outcome, queue_.device(), queue_.isShuttingDown());
    publishResult(result);
}

void MqttBridge::publishResult(json result)
{
    result["time"] = isoLocalTime(std::chrono::system_clock::now());
    lastResult_ = jsonText(result);
    connection_.publish(base_ + "/result", *lastResult_, false);
}
