#ifndef MIBBET_SERVE_JOB_JSON_H
#define MIBBET_SERVE_JOB_JSON_H

#include "serve/jobs/job.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <variant>

// A job as JSON, as the HTTP API and MQTT take it: {"command": a name or a
// code} or {"routine": a name}, with "delay" and, where the front end
// follows jobs by name, "id".

enum class JsonJobKind { Command, Routine, Either };

struct JsonJobRules {
    JsonJobKind kind = JsonJobKind::Either;
    bool takesId = false;
    std::shared_ptr<const RoutineBook> routines; // the snapshot the job is read against
    int defaultDelayMs = kIrDefaultDelayMs;
    JobAsker asker;
};

// Why a body is no job: the HTTP status that says so (400: no JSON
// object; 422: a bad value or key) and the words.
struct JsonJobError {
    int status;
    std::string text;
};

std::variant<Job, JsonJobError> jobFromJson(const nlohmann::json& body, const JsonJobRules& rules);

// The button name of a code as JSON, null for a code without one.
nlohmann::json commandNameOf(int code);

// JSON as text, with any invalid UTF-8 replaced rather than thrown at.
std::string jsonText(const nlohmann::json& value);

#endif
