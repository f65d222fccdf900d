#ifndef MIBBET_SERVE_API_H
#define MIBBET_SERVE_API_H

#include "serve/send_queue.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// One HTTP request as the server hands it over: what the API looks at.
struct ApiRequest {
    std::string method;
    std::string path; // without the query
    std::string host;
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

    Api(SendQueue& queue, std::string device, int defaultDelayMs, std::optional<std::string> token);

    ApiResponse handle(const ApiRequest& request);

private:
    ApiResponse commands() const;
    ApiResponse send(const ApiRequest& request);

    SendQueue& queue_;
    const std::string device_;
    const int defaultDelayMs_;
    const std::optional<std::string> token_;
};

// True when a and b are equal, in time that does not depend on where they
// first differ.
bool equalInConstantTime(const std::string& a, const std::string& b);

// True when an Origin header names the host and port a request was sent to.
bool originMatchesHost(const std::string& origin, const std::string& host);

#endif
