/*
 * Decides whether a request may be served and sends it to its answer. Host, path and method are
 * checked first, then site files go out, and only API calls go on to the token and Origin checks.
 * Most answers are made on the spot and handed to the respond callback by handle; sending a
 * command or running a routine passes the callback on to start instead. The helpers at the top
 * reduce Host and Origin headers to lower-case forms that can be compared.
 */
#include "serve/http/api.h"

#include "ir/commands.h"
#include "text/printable.h"
#include "text/words.h"
#include "ir/frames.h"
#include "serve/jobs/job_json.h"
#include "serve/http/page.h"
#include "serve/http/site.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include <arpa/inet.h>

using nlohmann::json;

namespace {

ApiResponse error(int status, const std::string& text)
{
    return apiError(status, text);
}

// host and port of a Host header, lower-cased; false when it is no
// host[:port] at all.
bool splitAuthority(const std::string& authority, std::string& host, std::string& port)
{
    const std::string value = lower(authority);
    std::size_t end;
    // An IPv6 address has colons of its own, so the host ends at the bracket: "[::1]:8080" splits
    // into "[::1]" and "8080". Otherwise the last colon separates the two, and without one the
    // whole value is the host.
    if (!value.empty() && value.front() == '[') {
        end = value.find(']');
        if (end == std::string::npos)
            return false;
        ++end;
    } else {
        end = value.rfind(':');
        if (end == std::string::npos)
            end = value.size();
    }
    host = value.substr(0, end);
    port = end < value.size() ? value.substr(end) : "";
    if (!port.empty()) {
        // The port still has its colon here, so the sizes allow one to five digits; "localhost:"
        // is refused.
        if (port.front() != ':' || port.size() == 1 || port.size() > 6)
            return false;
        port.erase(0, 1);
        if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return false;
    }
    return !host.empty();
}

// host[:port] with the port made explicit; empty when it cannot be read.
std::string hostAndPort(std::string authority, const std::string& defaultPort)
{
    authority = lower(authority);
    if (authority.empty())
        return {};
    const std::size_t close = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // A colon inside the brackets belongs to the address: "[::1]" has no port and becomes
    // "[::1]:80" with the default 80, while in "[::1]:8080" the last colon follows the bracket.
    const bool hasPort = colon != std::string::npos && (close == std::string::npos || colon > close);
    return hasPort ? authority : authority + ":" + defaultPort;
}





} // namespace

ApiResponse apiError(int status, const std::string& text)
{
    ApiResponse response;
    response.status = status;
    response.body = jsonText(json{{"ok", false}, {"error", text}});
    // Only server-side errors fill failure; for a 4xx the text goes to the client alone.
    if (status >= 500)
        response.failure = text;
    return response;
}

bool hostIsThisMachine(const std::string& hostHeader, const std::string& listenHost)
{
    std::string host;
    std::string port;
    if (!splitAuthority(hostHeader, host, port))
        return false;
    if (host == "localhost" || host == "[::1]" || host == lower(listenHost))
        return true;
    in_addr v4{};
    // inet_pton takes only a complete dotted address, so a name that merely starts with "127."
    // does not pass. In host byte order the top byte is the first number, hence the shift by 24.
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string allowedHostsText(const std::string& listenHost)
{
    // The listening address is named only when it is none of the others.
    std::string names = "localhost, 127.0.0.1 (any 127.x.y.z)";
    const std::string listen = lower(listenHost);
    in_addr v4{};
    const bool loopback4 = inet_pton(AF_INET, listen.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
    if (listen.empty() || listen == "localhost" || listen == "[::1]" || loopback4)
        return names + " and [::1]";
    return names + ", [::1] and " + printable(listenHost);
}

bool bearerMatches(const std::string& authorization, const std::string& token)
{
    const std::size_t blank = authorization.find(' ');
    if (blank == std::string::npos || lower(authorization.substr(0, blank)) != "bearer")
        return false;
    // Skips any number of blanks after the scheme: in "Bearer  abc" the first is at 6 and the
    // credentials start at 8. A scheme with nothing but blanks after it is refused. The
    // credentials keep their case.
    const std::size_t credentials = authorization.find_first_not_of(' ', blank);
    return credentials != std::string::npos && equalInConstantTime(authorization.substr(credentials), token);
}

bool equalInConstantTime(const std::string& a, const std::string& b)
{
    // The length difference has to be recorded here, because the loop pads the shorter string with
    // zeros and "a" would otherwise equal "a" followed by a NUL.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        // Differences are gathered with OR and never end the loop early: 'a' against 'c' sets bit
        // 0x02, and no later byte can clear it.
        differ = static_cast<unsigned char>(differ | (x ^ y));
    }
    return differ == 0;
}

bool originMatchesHost(const std::string& origin, const std::string& host)
{
    const std::string value = lower(origin);
    std::string port;
    std::string rest;
    if (value.rfind("http://", 0) == 0) {
        port = "80";
        rest = value.substr(7);
    } else if (value.rfind("https://", 0) == 0) {
        port = "443";
        rest = value.substr(8);
    } else {
        return false; // "null", or no web origin at all
    }
    // An origin is scheme, host and port only, so anything with a path is refused.
    if (rest.find('/') != std::string::npos)
        return false;
    const std::string fromOrigin = hostAndPort(rest, port);
    return !fromOrigin.empty() && fromOrigin == hostAndPort(host, port);
}

Api::Api(JobQueue& queue, const RoutineLibrary& routines, int defaultDelayMs, std::optional<std::string> token,
         std::string listenHost)
    : queue_(queue), routines_(routines), defaultDelayMs_(defaultDelayMs), token_(std::move(token)),
      listenHost_(std::move(listenHost)), page_(remotePage(defaultDelayMs)), commands_([] {
          // The same for every request: made once.
          json list = json::array();
          // Codes are added in order, so a code is also its index in the array.
          for (int code = 0; code < kIrCommandCount; ++code)
              list.push_back(json{{"code", code}, {"name", commandNameOf(code)}});
          return jsonText(list);
      }())
{
}

void Api::handle(const ApiRequest& request, Respond respond)
{
    // Stays empty when start has taken over the answer. Responding happens after the try block, so
    // an exception thrown by the callback here is not answered a second time with a 500.
    std::optional<ApiResponse> now;
    try {
        now = answer(request, respond);
    } catch (const std::exception& e) {
        now = error(500, jobwords::kUnexpected);
    }
    if (now)
        respond(std::move(*now));
}

std::optional<ApiResponse> Api::answer(const ApiRequest& request, const Respond& respond)
{
    if (!request.hasHost && request.version == "HTTP/1.1")
        return error(400, "an HTTP/1.1 request must name its Host");
    // Without a token, a page on any other name that resolves to this
    // machine (DNS rebinding) could drive the port: only the machine's own
    // names are served.
    if (!token_ && !hostIsThisMachine(request.host, listenHost_))
        return error(403, "without a token this server answers only to " + allowedHostsText(listenHost_)
                              + ", not to the Host '" + printable(request.host) + "'");

    struct Route {
        const char* path;
        const char* method;
    };
    static constexpr Route routes[] = {{"/api/commands", "GET"}, {"/api/send", "POST"}, {"/api/queue", "GET"},
                                       {"/api/routines", "GET"}, {"/api/run", "POST"},   {"/api/stop", "POST"}};
    // Finds the one method the path allows; a path that is neither a site file nor in the table
    // leaves it null and gets a 404.
    const char* method = isSitePath(request.path) ? "GET" : nullptr;
    for (const Route& r : routes) {
        if (request.path == r.path)
            method = r.method;
    }
    if (method == nullptr)
        return error(404, "no such page: " + printable(request.path));
    // HEAD is let through wherever GET is allowed. The Allow header names the path's method.
    if (request.method != method && !(request.method == "HEAD" && std::string(method) == "GET")) {
        ApiResponse response = error(405, printable(request.method) + " is not allowed here; use " + method);
        response.headers.emplace_back("Allow", method);
        return response;
    }

    // Comes before the token check, so a browser can load the page without sending credentials;
    // the API calls below still need them when a token is set.
    if (isSitePath(request.path))
        return siteFile(request.path, page_);

    if (token_) {
        if (!bearerMatches(request.authorization, *token_)) {
            ApiResponse response = error(401, request.authorization.empty() ? "this server needs its token"
                                                                           : "wrong token");
            response.headers.emplace_back("WWW-Authenticate", "Bearer");
            return response;
        }
    }
    // A page elsewhere must not make the browser send.
    if (request.hasOrigin && !originMatchesHost(request.origin, request.host))
        return error(403, "requests from another site's page are refused");

    if (request.path == "/api/commands")
        return commands();
    if (request.path == "/api/queue")
        return queuePosition(request.queueId);
    if (request.path == "/api/routines")
        return routines();
    if (request.path == "/api/stop")
        return stop();
    // Only /api/send and /api/run get this far, the other routes having returned above. The empty
    // result tells handle that respond is now in the hands of start.
    start(request, request.path == "/api/run", respond);
    return std::nullopt;
}


ApiResponse Api::commands() const
{
    ApiResponse response;
    response.body = commands_;
    return response;
}

