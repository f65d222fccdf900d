#ifndef MIBBET_SERVE_API_H
#define MIBBET_SERVE_API_H

#include "serve/jobs/job_queue.h"
#include "serve/jobs/routine_library.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One HTTP request as the server hands it over: what the API looks at.
struct ApiRequest {
    std::string method;
    std::string path; // without the query
    std::string queueId; // the query's id, for /api/queue
    std::string version; // "HTTP/1.1"
    std::string host;
    bool hasHost = false;
    std::string origin;        // empty when the header is absent
    bool hasOrigin = false;
    std::string authorization; // empty when absent
    std::string contentType;   // empty when absent
    std::string body;
    bool bodyTooLarge = false;
    std::string peer; // the client's address
    // Given, when the front end can tell that its client left: the API
    // hands it what to do then (take back a job that has not begun).
    std::function<void(std::function<void()> leave)> whenGone;
};

struct ApiResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string failure; // why, for the log, when the server or the device failed (5xx)
};

// The remote's API and its page: checks each request and answers it. The
// device and the delay's default are the server's own; no request can name
// a path. A request that starts a job is answered once the job is over.
class Api {
public:
    static constexpr std::size_t kMaxBody = kMaxJobRequest;
    using Respond = std::function<void(ApiResponse)>;

    // listenHost is the address as given to --listen, without the port.
    Api(JobQueue& queue, const RoutineLibrary& routines, int defaultDelayMs, std::optional<std::string> token,
        std::string listenHost);

    // Calls respond once, at once or later on the loop's thread. Never
    // throws for anything a client sends.
    void handle(const ApiRequest& request, Respond respond);

private:
    // The answer when it is known at once; none when respond will be
    // called later.
    std::optional<ApiResponse> answer(const ApiRequest& request, const Respond& respond);
    ApiResponse commands() const;
    void start(const ApiRequest& request, bool routine, const Respond& respond);
    ApiResponse stop();
    ApiResponse routines() const;
    ApiResponse queuePosition(const std::string& id) const;
    // The answer for a job the queue did not take.
    ApiResponse notAccepted(const JobQueue::Refusal& refusal) const;
    // The answer for a job that is over.
    ApiResponse outcomeResponse(const Job& job, const JobOutcome& outcome) const;

    JobQueue& queue_;
    const RoutineLibrary& routines_;
    const int defaultDelayMs_;
    const std::optional<std::string> token_;
    const std::string listenHost_;
    const std::string page_;
    const std::string commands_; // GET /api/commands, which never changes
};

// An error answer: JSON {ok: false, error: text}.
ApiResponse apiError(int status, const std::string& text);

// True when a Host header names this machine itself: localhost, any
// 127.x.y.z, [::1], or listenHost; with or without a port.
bool hostIsThisMachine(const std::string& host, const std::string& listenHost);
// Those names, each once: "localhost, 127.0.0.1 (any 127.x.y.z) and [::1]",
// with listenHost added when it is another.
std::string allowedHostsText(const std::string& listenHost);

// True when an Authorization header carries token as Bearer credentials
// (the scheme in any letter case).
bool bearerMatches(const std::string& authorization, const std::string& token);

// True when a and b are equal, in time that does not depend on where they
// first differ.
bool equalInConstantTime(const std::string& a, const std::string& b);

// True when an Origin header names the host and port a request was sent to.
bool originMatchesHost(const std::string& origin, const std::string& host);

#endif
