// The API's requests that start, follow and stop jobs of the queue:
// commands and routines, translated to and from the one job model.

#include "serve/http/api.h"

#include "serve/jobs/job_json.h"
#include "serve/jobs/log.h"
#include "text/printable.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

using nlohmann::json;

namespace {

// Compares the bare media type: parameters go, case is folded and whitespace dropped, so
// "Application/JSON ; charset=utf-8" passes. An absent header arrives as an empty string and
// fails.
bool isJsonContentType(const std::string& value)
{
    std::string type = value.substr(0, value.find(';'));
    // The parameter is unsigned char because tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
    return type == "application/json";
}

json stepJson(const RoutineStep& step)
{
    // Divided as a double, so a fraction survives: a count of 1500 gives 1.5.
    if (step.kind == RoutineStep::Kind::Pause)
        return json{{"pause_ms", static_cast<double>(step.pause.count()) / 1000.0}};
    // A step without a delay of its own shows null, which a reader can tell from an explicit 0.
    return json{{"code", step.code},
                {"name", commandNameOf(step.code)},
                {"times", step.times},
                {"delay", step.delayMs ? json(*step.delayMs) : json(nullptr)}};
}

// Status and content type keep the defaults of ApiResponse: 200 and application/json.
ApiResponse ok(const json& body)
{
    ApiResponse response;
    response.body = jsonText(body);
    return response;
}

} // namespace

// Each early return answers through respond at once. Past the submit, the answer comes from the
// queue's callback, or from the whenGone handler when that takes the job back.
void Api::start(const ApiRequest& request, bool routine, const Respond& respond)
{
    if (!isJsonContentType(request.contentType))
        return respond(apiError(415, "the body must be application/json"));
    // Nothing larger is parsed, whoever sends it.
    if (request.bodyTooLarge)
        return respond(apiError(413, "the body is " + jobwords::tooLarge(kMaxBody)));
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, and
    // the client gets a 400.
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded())
        return respond(apiError(400, "the body is not JSON"));
    JsonJobRules rules;
    rules.kind = routine ? JsonJobKind::Routine : JsonJobKind::Command;
    rules.takesId = true;
    rules.routines = routines_.book();
    rules.defaultDelayMs = defaultDelayMs_;
    rules.asker = JobAsker{FrontEnd::Http, request.peer};
    std::variant<Job, JsonJobError> read = jobFromJson(body, rules);
    if (const auto* refused = std::get_if<JsonJobError>(&read))
        return respond(apiError(refused->status, refused->text));
    Job job = std::get<Job>(std::move(read));
    // The queue takes job by move, so the callback needs this copy to word its answer.
    const Job asked = job;
    // The callback can run after this call has returned, so it holds copies of asked and respond,
    // not references. It also holds this: the Api must outlive the jobs it has submitted.
    const std::variant<JobQueue::Ticket, JobQueue::Refusal> taken =
        queue_.submit(std::move(job), [this, asked, respond](const JobOutcome& outcome) {
            respond(outcomeResponse(asked, outcome));
        });
    if (const auto* refused = std::get_if<JobQueue::Refusal>(&taken))
        return respond(notAccepted(*refused));
    // A client that gives up before its job begins takes it with it: it
    // would go out long after, heard by nobody.
    if (request.whenGone) {
        const JobQueue::Ticket ticket = std::get<JobQueue::Ticket>(taken);
        // The path is copied because request may be gone by then. When withdraw returns false
        // nothing is answered here: the job's outcome answers through the submit callback.
        request.whenGone([this, ticket, respond, path = request.path] {
            if (queue_.withdraw(ticket)) {
                logLine("POST " + printable(path) + ": its client left before its job began; not sent");
                respond(apiError(409, "the client left before its job began; it was not sent"));
            }
        });
    }
}

// Shutting down gives 503 and too long gives 422, both without Retry-After. A held port gives 409
// and whatever remains 429, both with it.
ApiResponse Api::notAccepted(const JobQueue::Refusal& refusal) const
{
    if (refusal.why == JobQueue::Refused::ShuttingDown)
        return apiError(503, refusal.words);
    if (refusal.why == JobQueue::Refused::TooLong)
        return apiError(422, refusal.words);
    ApiResponse response = apiError(refusal.why == JobQueue::Refused::Held ? 409 : 429, refusal.words);
    // What holds the port, for the page to name it and offer its Stop.
    const std::optional<Job> holding = refusal.why == JobQueue::Refused::Held ? queue_.running() : std::nullopt;
    // Only the body is replaced, the 409 stays. When running() gives no job, the plain error body
    // is kept.
    if (holding)
        response.body = jsonText(json{{"ok", false},
                                      {"error", refusal.words},
                                      {"held", {{"command", holding->asked}, {"from", frontEndWords(holding->asker.frontEnd)}}}});
    response.headers.emplace_back("Retry-After", std::to_string(queue_.retryAfterSeconds()));
    return response;
}

// Only Sent leaves the switch, for the success answers below it; the other kinds return from
// inside.
ApiResponse Api::outcomeResponse(const Job& job, const JobOutcome& outcome) const
{
    switch (outcome.kind) {
    case JobOutcome::Kind::Sent:
        break;
    case JobOutcome::Kind::Failed:
        // A busy device is a 503, any other failed step a 502.
        return apiError(outcome.result.step == IrStep::Busy ? 503 : 502,
                        outcomeWords(job, outcome, queue_.device(), false));
    case JobOutcome::Kind::Stopped:
        // Asked first, so that a job stopped while the server shuts down is answered 503, not as a
        // 409 that someone's Stop caused.
        if (queue_.isShuttingDown())
            return apiError(503, outcomeWords(job, outcome, queue_.device(), true));
        {
            // Someone asked for it (a Stop, on any front end): no failure.
            const std::string words = outcomeWords(job, outcome, queue_.device(), false);
            ApiResponse stopped = apiError(409, words);
            // The extra "stopped" field lets a client tell this 409 from the one for a held port,
            // which carries "held" instead.
            stopped.body = jsonText(json{{"ok", false}, {"stopped", true}, {"error", words}});
            return stopped;
        }
    case JobOutcome::Kind::ShutDown:
        return apiError(503, jobwords::kShuttingDown);
    }
    // Microseconds are rounded to the nearest millisecond: 1499 gives 1, 1500 gives 2.
    if (job.isRoutine())
        return ok(json{{"ok", true},
                       {"routine", job.routine->name},
                       {"steps", outcome.routine.stepsDone},
                       {"ms", (outcome.routine.elapsedUs + 500) / 1000}});
    // A job that is no routine must have its code set, as it is dereferenced unchecked. "us"
    // carries the unrounded time beside "ms".
    return ok(json{{"ok", true},
                   {"code", *job.code},
                   {"name", commandNameOf(*job.code)},
                   {"frames", outcome.result.framesWritten},
                   {"ms", (outcome.result.elapsedUs + 500) / 1000},
                   {"us", outcome.result.elapsedUs}});
}

ApiResponse Api::stop()
{
    // This answers only the one who asked for the stop; the request that started the job gets its
    // own answer through outcomeResponse.
    const std::optional<Job> stopped = queue_.stopRunning();
    if (!stopped)
        return apiError(409, jobwords::kNothingToStop);
    // The job as it was asked for, whoever asked.
    if (stopped->isRoutine())
        return ok(json{{"ok", true}, {"routine", stopped->asked}});
    return ok(json{{"ok", true}, {"command", stopped->asked}});
}

ApiResponse Api::routines() const
{
    // Held for as long as it is read: a SIGHUP may replace it meanwhile.
    const std::shared_ptr<const RoutineBook> book = routines_.book();
    // Made an array explicitly: a default json value is null, and an empty book must still read as
    // [].
    json list = json::array();
    for (const auto& [name, routine] : *book) {
        json steps = json::array();
        for (const RoutineStep& step : routine.steps)
            steps.push_back(stepJson(step));
        // The length depends on the server's default delay, so the same routine can show another
        // "ms" under another default.
        list.push_back(json{{"name", name},
                            {"steps", steps},
                            {"ms", (routineLength(routine, defaultDelayMs_).count() + 500) / 1000}});
    }
    return ok(list);
}

ApiResponse Api::queuePosition(const std::string& id) const
{
    // An id the queue does not know is a normal answer, 200 with "unknown", not an error.
    const std::optional<QueuePosition> position = queue_.position(id);
    if (!position)
        return ok(json{{"state", "unknown"}});
    // Step progress is given only when nothing is ahead and there are steps to count. With nothing
    // ahead and steps at 0 the state is plain "sending"; with 2 ahead it is "waiting" and "ahead"
    // is 2.
    if (position->ahead == 0 && position->steps > 0)
        return ok(json{{"state", position->pausing ? "pausing" : "sending"},
                       {"step", position->step},
                       {"steps", position->steps}});
    if (position->ahead == 0)
        return ok(json{{"state", "sending"}});
    return ok(json{{"state", "waiting"}, {"ahead", position->ahead}});
}
