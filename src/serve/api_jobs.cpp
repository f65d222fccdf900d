// The API's requests that start, follow and stop jobs of the queue:
// commands and routines.

#include "serve/api.h"

#include "ir/commands.h"
#include "ir/defaults.h"
#include "ir/failure_text.h"
#include "ir/frames.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

using nlohmann::json;

namespace {

// Parameters after ';' are cut off, and case and white space are ignored, so "Application/JSON;
// charset=utf-8" passes. Without a ';', find gives npos and substr keeps the whole value. The
// lambdas take unsigned char because tolower and isspace are undefined for negative values.
bool isJsonContentType(const std::string& value)
{
    std::string type = value.substr(0, value.find(';'));
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
    return type == "application/json";
}

// The command of a request: a button name or a code 0-15.
std::optional<int> commandOf(const json& value)
{
    if (value.is_string())
        return irCommandByName(value.get<std::string>());
    // Only JSON integers count: 9 is a code, 9.0 is not.
    if (value.is_number_integer()) {
        // Read as long long and range-checked before narrowing; cast straight to int, 4294967296
        // would typically turn into code 0.
        const long long code = value.get<long long>();
        if (code >= 0 && code < kIrCommandCount)
            return static_cast<int>(code);
    }
    return std::nullopt;
}

// What a client may name its job by, to ask where it stands.
bool isQueueId(const std::string& id)
{
    // The test for empty is needed because all_of is true for an empty range.
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
}

json stepJson(const RoutineStep& step)
{
    // A pause has only its length, while a transmission has a code, name, repeat count and delay.
    // Dividing by 1000.0 keeps the fraction, so a count of 1500 becomes 1.5. A step without a
    // delay of its own shows null.
    if (step.kind == RoutineStep::Kind::Pause)
        return json{{"pause_ms", static_cast<double>(step.pause.count()) / 1000.0}};
    return json{{"code", step.code},
                {"name", commandNameOf(step.code)},
                {"times", step.times},
                {"delay", step.delayMs ? json(*step.delayMs) : json(nullptr)}};
}

std::string stoppedText(const RoutineOutcome& outcome)
{
    return "stopped after " + std::to_string(outcome.stepsDone) + " of " + std::to_string(outcome.steps) + " steps";
}

} // namespace

// No value returned means the request is good and body, delayMs and id may be used. The cheap
// checks on type and size come before parsing. An id that was not sent leaves the caller's string
// as it was.
std::optional<ApiResponse> Api::readJob(const ApiRequest& request, const char* what, json& body, int& delayMs,
                                        std::string& id) const
{
    if (!isJsonContentType(request.contentType))
        return apiError(415, "the body must be application/json");
    if (request.bodyTooLarge)
        return apiError(413, "the body is larger than " + std::to_string(kMaxBody) + " bytes");
    // The false turns off parse exceptions; bad input comes back as a discarded value, which the
    // next check catches.
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded())
        return apiError(400, "the body is not JSON");
    if (!body.is_object())
        return apiError(400, "the body is not a JSON object");
    // Unknown keys are refused rather than ignored, so a misspelt "dely" gets an error instead of
    // a silent run with the default delay.
    for (const auto& [key, value] : body.items()) {
        if (key != what && key != "delay" && key != "id")
            return apiError(422, "unknown key '" + irPrintable(key) + "'");
    }
    // Callers index body with this key without looking again. On a non-const object a missing key
    // would be inserted as null.
    if (!body.contains(what))
        return apiError(422, std::string("no ") + what + " given");
    delayMs = defaultDelayMs_;
    if (body.contains("delay")) {
        const json& delay = body["delay"];
        // The type test must come first: get<long long> throws on a string. Once the range is
        // known to hold, the cast to int below loses nothing.
        if (!delay.is_number_integer() || !isIrDelayInRange(delay.get<long long>()))
            return apiError(422, "the delay must be a whole number of milliseconds from " + std::to_string(kIrMinDelayMs)
                                     + " to " + std::to_string(kIrMaxDelayMs));
        delayMs = static_cast<int>(delay.get<long long>());
    }
    if (body.contains("id")) {
        const json& value = body["id"];
        // As with the delay, the type is tested before get, which throws for anything but a
        // string.
        if (!value.is_string() || !isQueueId(value.get<std::string>()))
            return apiError(422, "the id must be 1 to 64 letters, digits, '-' or '_'");
        id = value.get<std::string>();
    }
    return std::nullopt;
}

// The answer for a job the queue did not take.
ApiResponse Api::notAccepted() const
{
    // Shutdown is asked about first, so a client is told to retry only while the queue may still
    // take its job.
    if (queue_.isShuttingDown())
        return apiError(503, "the server is shutting down; the command was not sent");
    ApiResponse response = apiError(429, "too many commands are waiting; try again shortly");
    response.headers.emplace_back("Retry-After", std::to_string(queue_.retryAfterSeconds()));
    return response;
}

// The answer for a job that did not run to its end.
ApiResponse Api::notDone(const SendOutcome& outcome) const
{
    switch (outcome.kind) {
    case SendOutcome::Kind::Failed:
        // A busy device is answered with 503, any other failed transmission with 502; the text
        // comes from the result and the device name.
        return apiError(outcome.result.step == IrStep::Busy ? 503 : 502, irFailureText(queue_.device(), outcome.result));
    case SendOutcome::Kind::Stopped:
        // A routine cut short is a 409 with its progress, such as "stopped after 1 of 4 steps",
        // unless the queue is shutting down by the time this answer is made; then it is a 503.
        if (queue_.isShuttingDown())
            return apiError(503, "the server is shutting down; the routine " + stoppedText(outcome.routine));
        return apiError(409, stoppedText(outcome.routine));
    case SendOutcome::Kind::ShutDown:
    // awaitJob never passes Sent here; it is listed so that the switch names the kind, and would
    // fall through to the answer below.
    case SendOutcome::Kind::Sent:
        break;
    }
    return apiError(503, "the server is shutting down; the command was not sent");
}

std::optional<ApiResponse> Api::awaitJob(std::optional<std::future<SendOutcome>> accepted, SendOutcome& outcome) const
{
    if (!accepted)
        return notAccepted();
    // Blocks the calling thread until the job's outcome is there. get() may be called once only on
    // a future, so the outcome is moved out to the caller's variable.
    outcome = accepted->get();
    if (outcome.kind != SendOutcome::Kind::Sent)
        return notDone(outcome);
    return std::nullopt;
}

ApiResponse Api::send(const ApiRequest& request)
{
    json body;
    int delayMs = 0;
    std::string id;
    if (std::optional<ApiResponse> refused = readJob(request, "command", body, delayMs, id))
        return *refused;
    // readJob has made sure the key exists, but not what its value is; a wrong type or an unknown
    // name gives no code and so a 422.
    const std::optional<int> code = commandOf(body["command"]);
    if (!code)
        return apiError(422, "the command must be a name (name, sing, party, sleep, dance, sneeze) or a code from 0 to 15");
    SendOutcome outcome;
    if (std::optional<ApiResponse> unsent = awaitJob(queue_.submit(*code, delayMs, id), outcome))
        return *unsent;
    ApiResponse response;
    // "ms" is rounded to the nearest and "us" is exact: 842600 us is reported as 843 and 842600.
    response.body = jsonText(json{{"ok", true},
                                  {"code", *code},
                                  {"name", commandNameOf(*code)},
                                  {"frames", outcome.result.framesWritten},
                                  {"ms", (outcome.result.elapsedUs + 500) / 1000},
                                  {"us", outcome.result.elapsedUs}});
    return response;
}

ApiResponse Api::run(const ApiRequest& request)
{
    json body;
    int delayMs = 0;
    std::string id;
    if (std::optional<ApiResponse> refused = readJob(request, "routine", body, delayMs, id))
        return *refused;
    const json& name = body["routine"];
    // The type is tested before get, which would throw for a number. The shared pointer is held
    // until the answer is built, as the routine's name is read after the run.
    std::shared_ptr<const Routine> routine = name.is_string() ? routines_.find(name.get<std::string>()) : nullptr;
    if (!routine)
        return apiError(422, "the routine must be the name of one of the server's routines (GET /api/routines)");
    SendOutcome outcome;
    if (std::optional<ApiResponse> unsent = awaitJob(queue_.submitRoutine(routine, delayMs, id), outcome))
        return *unsent;
    ApiResponse response;
    response.body = jsonText(json{{"ok", true},
                                  {"routine", routine->name},
                                  {"steps", outcome.routine.stepsDone},
                                  {"ms", (outcome.routine.elapsedUs + 500) / 1000}});
    return response;
}

ApiResponse Api::stop()
{
    // stopRoutine gives the name of the routine it stopped, or nothing when none was running,
    // which is a conflict with the server's state rather than a bad request.
    const std::optional<std::string> stopped = queue_.stopRoutine();
    if (!stopped)
        return apiError(409, "no routine is running");
    ApiResponse response;
    response.body = jsonText(json{{"ok", true}, {"routine", *stopped}});
    return response;
}

ApiResponse Api::routines() const
{
    json list = json::array();
    for (const auto& [name, routine] : *routines_.book()) {
        json steps = json::array();
        for (const RoutineStep& step : routine.steps)
            steps.push_back(stepJson(step));
        // The length is worked out with the server's default delay, not one a later request may
        // choose, and rounded to the nearest millisecond.
        list.push_back(json{{"name", name},
                            {"steps", steps},
                            {"ms", (routineLength(routine, defaultDelayMs_).count() + 500) / 1000}});
    }
    ApiResponse response;
    response.body = jsonText(list);
    return response;
}

ApiResponse Api::queuePosition(const std::string& id) const
{
    ApiResponse response;
    const std::optional<QueuePosition> position = queue_.position(id);
    // An id the queue does not know is still a 200, with the state "unknown". Among jobs with none
    // ahead, the one with steps must be tested first, or a routine would lose its progress: step 2
    // of 4 gives "sending" with both numbers, while three jobs ahead give "waiting" with ahead 3.
    if (!position)
        response.body = jsonText(json{{"state", "unknown"}});
    else if (position->ahead == 0 && position->steps > 0)
        response.body = jsonText(json{{"state", "sending"}, {"step", position->step}, {"steps", position->steps}});
    else if (position->ahead == 0)
        response.body = jsonText(json{{"state", "sending"}});
    else
        response.body = jsonText(json{{"state", "waiting"}, {"ahead", position->ahead}});
    return response;
}
