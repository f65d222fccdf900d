#ifndef MIBBET_SERVE_API_H
#define MIBBET_SERVE_API_H

#include "serve/routine_library.h"
#include "serve/send_queue.h"

#include <nlohmann/json_fwd.hpp>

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
};

struct ApiResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The remote's API and its page: checks each request and answers it. The
// device and the delay's default are the server's own; no request can name
// a path.
class Api {
public:
    static constexpr std::size_t kMaxBody = 1024;

    // listenHost is the address as given to --listen, without the port.
    Api(SendQueue& queue, const RoutineLibrary& routines, int defaultDelayMs, std::optional<std::string> token,
        std::string listenHost);

    // Never throws for anything a client sends.
    ApiResponse handle(const ApiRequest& request);

private:
    ApiResponse commands() const;
    ApiResponse send(const ApiRequest& request);
    ApiResponse run(const ApiRequest& request);
    ApiResponse stop();
    ApiResponse routines() const;
    ApiResponse queuePosition(const std::string& id) const;
    // The body of a request that starts a job, checked; or the error answer.
    std::optional<ApiResponse> readJob(const ApiRequest& request, const char* what, nlohmann::json& body, int& delayMs,
                                       std::string& id) const;
    // Waits for a job the queue was given: the answer when it was not taken
    // or did not run to its end; none, with outcome filled, when it did.
    std::optional<ApiResponse> awaitJob(std::optional<std::future<SendOutcome>> accepted, SendOutcome& outcome) const;
    ApiResponse notAccepted() const;
    ApiResponse notDone(const SendOutcome& outcome) const;

    SendQueue& queue_;
    const RoutineLibrary& routines_;
    const int defaultDelayMs_;
    const std::optional<std::string> token_;
    const std::string listenHost_;
    const std::string page_;
};

// An error answer: JSON {ok: false, error: text}.
ApiResponse apiError(int status, const std::string& text);

// The button name of a code as JSON, null for a code without one.
nlohmann::json commandNameOf(int code);

// JSON as text, with any invalid UTF-8 replaced rather than thrown at.
std::string jsonText(const nlohmann::json& value);

// True when a Host header names this machine itself: localhost, any
// 127.x.y.z, [::1], or listenHost; with or without a port.
bool hostIsThisMachine(const std::string& host, const std::string& listenHost);

// True when an Authorization header carries token as Bearer credentials
// (the scheme in any letter case).
bool bearerMatches(const std::string& authorization, const std::string& token);

// True when a and b are equal, in time that does not depend on where they
// first differ.
bool equalInConstantTime(const std::string& a, const std::string& b);

// True when an Origin header names the host and port a request was sent to.
bool originMatchesHost(const std::string& origin, const std::string& host);

#endif
