/*
 * Turns a parsed JSON body into a Job, or into an HTTP status with the reason. jobFromJson()
 * checks the shape and the keys first, then the delay, the id and last the command or routine, and
 * returns at the first thing wrong. What is accepted depends on the caller's JsonJobRules, which
 * also supply the asker, the default delay and the routine book.
 */
#include "serve/jobs/job_json.h"

#include "text/words.h"
#include "ir/commands.h"
#include "text/printable.h"
#include "ir/frames.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

using nlohmann::json;

namespace {

// What a client may name its job by, to ask where it stands.
bool isQueueId(const std::string& id)
{
    // The unsigned char parameter matters: isalnum has undefined behaviour for the negative values
    // a plain char can take. "job-7_a" passes, "job 7" does not.
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
}

// The command of a JSON value: a name as a string, a code as a whole
// number from 0 to 15.
std::optional<int> commandOf(const json& value)
{
    // A string is always looked up as a name, even "9"; only a JSON number is read as a code here.
    if (value.is_string())
        return irCommandByName(trimmed(value.get<std::string>()));
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // An unsigned value beyond the range of long long turns negative here and fails the check
        // below. 9.0 is a floating-point number to the library and never gets this far.
        const long long code = value.get<long long>();
        if (code >= 0 && code < kIrCommandCount)
            return static_cast<int>(code);
    }
    return std::nullopt;
}

// How a value is named in an answer: a string as it was (tidied), a
// number as written.
std::string askedOf(const json& value)
{
    return value.is_string() ? std::string(trimmed(value.get<std::string>())) : jsonText(value);
}

} // namespace

json commandNameOf(int code)
{
    const std::string_view name = irCommandName(code);
    return name.empty() ? json(nullptr) : json(std::string(name));
}

std::string jsonText(const json& value)
{
    // -1 puts everything on one line, and false leaves non-ASCII characters unescaped. The default
    // error handler would throw on invalid UTF-8, which can come from a client's own text.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::variant<Job, JsonJobError> jobFromJson(const json& body, const JsonJobRules& rules)
{
    if (!body.is_object())
        return JsonJobError{400, "the body is not a JSON object"};
    // Unknown keys are refused so that a slip such as "dely" is reported instead of silently
    // running at the default delay. A key the rules do not allow, such as "id" without takesId,
    // counts as unknown too.
    for (const auto& [key, value] : body.items()) {
        const bool known = key == "delay" || (key == "id" && rules.takesId)
                           || (key == "command" && rules.kind != JsonJobKind::Routine)
                           || (key == "routine" && rules.kind != JsonJobKind::Command);
        if (!known)
            return JsonJobError{422, "unknown key '" + printable(key) + "'"};
    }
    const bool command = body.contains("command");
    const bool routine = body.contains("routine");
    // The two flags are equal both when neither key is given and when both are, so one test
    // refuses either case.
    if (rules.kind == JsonJobKind::Either && command == routine)
        return JsonJobError{422, "give a command or a routine"};
    if (rules.kind == JsonJobKind::Command && !command)
        return JsonJobError{422, "no command given"};
    if (rules.kind == JsonJobKind::Routine && !routine)
        return JsonJobError{422, "no routine given"};

    Job job;
    job.asker = rules.asker;
    job.delayMs = rules.defaultDelayMs;
    if (body.contains("delay")) {
        const json& delay = body["delay"];
        // The range is checked as long long before narrowing to int; otherwise 4294967396 would
        // become 100 and pass. A fraction or a quoted number is refused.
        if (!delay.is_number_integer() || !isIrDelayInRange(delay.get<long long>()))
            return JsonJobError{422, jobwords::badDelay()};
        job.delayMs = static_cast<int>(delay.get<long long>());
    }
    if (body.contains("id")) {
        const json& value = body["id"];
        if (!value.is_string() || !isQueueId(value.get<std::string>()))
            return JsonJobError{422, "the id must be 1 to 64 letters, digits, '-' or '_'"};
        job.id = value.get<std::string>();
    }
    // Exactly one of the two keys is present by now: the key check and the tests above have ruled
    // out every other combination.
    if (command) {
        const json& value = body["command"];
        job.code = commandOf(value);
        if (!job.code)
            return JsonJobError{422, jobwords::notACommand()};
        // A command keeps the client's own wording, so 9 stays "9"; a routine takes its name from
        // the book.
        job.asked = askedOf(value);
    } else {
        const json& value = body["routine"];
        job.routine = value.is_string() ? routineOfWord(value.get<std::string>(), rules.routines) : nullptr;
        if (!job.routine)
            return JsonJobError{422, jobwords::kNotARoutine};
        job.asked = job.routine->name;
    }
    // runs and held keep their defaults, as no key sets them: a job from JSON goes out once.
    return job;
}
