/*
 * Runs a libmicrohttpd daemon with one thread per connection and passes each complete request to
 * the Api. The library calls onRequest() several times for one request; answer() gathers the body
 * in a RequestContext kept in *context, then builds an ApiRequest, logs the outcome and queues the
 * reply. finished() frees that context when the request ends, however it ends. The count of
 * requests under way is shared between threads under mutex_, and an orderly shutdown calls
 * stopAccepting(), waitForRequestsToFinish() and stop() in that order.
 */
#include "serve/http_server.h"

#include "ir/failure_text.h"

#include <microhttpd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// What one request has gathered between the daemon's calls.
struct RequestContext {
    // Set on the first call for the request, so the logged time includes reading the body as well
    // as handling it.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string body;
    bool tooLarge = false;
    // Tells finished() that this request was added to active_ and has to be taken off again.
    bool counted = false;
};

std::mutex logMutex;

// One line a request on standard error; the token never appears in it (it
// travels in a header, and the page keeps it out of URLs).
void logRequest(const char* method, const char* url, int status, const RequestContext& context)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                          - context.start)
                        .count();
    const std::string line = std::string("mibbet-serve: ") + irPrintable(method) + " " + irPrintable(url) + " "
                             + std::to_string(status) + " " + std::to_string(ms) + " ms\n";
    // The line is complete before the lock is taken, so other connection threads wait only for the
    // write itself.
    std::lock_guard<std::mutex> lock(logMutex);
    std::fputs(line.c_str(), stderr);
}

// A missing header and an empty one both give ""; a caller that must tell them apart passes
// present.
std::string header(MHD_Connection* connection, const char* name, bool* present = nullptr)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    if (present != nullptr)
        *present = value != nullptr;
    return value != nullptr ? value : "";
}

// The body is copied because the library sends it after answer() has returned and its local
// response is gone. The empty buffer for HEAD needs neither copying nor freeing.
MHD_Result send(MHD_Connection* connection, const ApiResponse& response, bool headOnly)
{
    MHD_Response* reply = headOnly ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
                                   : MHD_create_response_from_buffer(response.body.size(),
                                                                     const_cast<char*>(response.body.data()),
                                                                     MHD_RESPMEM_MUST_COPY);
    if (reply == nullptr)
        return MHD_NO;
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(reply, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(response.status), reply);
    // Gives up only this function's reference; a queued reply is kept by the library until it has
    // been sent.
    MHD_destroy_response(reply);
    return queued;
}

// The library's C callback: server is the this pointer given to MHD_start_daemon. Returning MHD_NO
// makes the library close the connection.
MHD_Result onRequest(void* server, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* upload, std::size_t* uploadSize, void** context)
{
    return static_cast<HttpServer*>(server)->answer(connection, url, method, upload, uploadSize, context) == 1
               ? MHD_YES
               : MHD_NO;
}

void onCompleted(void* server, MHD_Connection* /*connection*/, void** context, MHD_RequestTerminationCode /*why*/)
{
    static_cast<HttpServer*>(server)->finished(context);
}

} // namespace

HttpServer::HttpServer(Api& api) : api_(api) {}

HttpServer::~HttpServer()
{
    // The daemon's threads call into this object, so they must have ended before its members are
    // destroyed.
    stop();
}

bool HttpServer::start(const sockaddr_storage& address, std::string& error)
{
    // Thread-per-connection mode needs the internal polling thread as well. MHD_USE_ITC gives the
    // library a channel to wake that thread, without which MHD_quiesce_daemon refuses to work in
    // this mode.
    unsigned int flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC;
    if (address.ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    // The socket address holds its port in network byte order, while the library's port argument
    // is in host order.
    const auto port = static_cast<std::uint16_t>(
        address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port));
    daemon_ = MHD_start_daemon(flags, port, nullptr, nullptr, &onRequest, this,
                               MHD_OPTION_SOCK_ADDR, &address,
                               MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this,
                               MHD_OPTION_CONNECTION_LIMIT, 256u,
                               MHD_OPTION_CONNECTION_TIMEOUT, 30u,
                               MHD_OPTION_END);
    // daemon_ stays null after a failed start, which makes stopAccepting() and stop() do nothing.
    if (daemon_ == nullptr) {
        error = "cannot listen there (the address is in use, or not one of this machine's)";
        return false;
    }
    return true;
}

// Asks the daemon instead of the configured address, since with port 0 the number is known only
// once the socket is bound.
int HttpServer::port() const
{
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info != nullptr ? info->port : 0;
}

void HttpServer::stopAccepting()
{
    if (daemon_ == nullptr)
        return;
    // Quiescing hands the listening socket back without closing it; until it is closed here the
    // port stays taken.
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (listening != MHD_INVALID_SOCKET)
        close(listening);
}

void HttpServer::waitForRequestsToFinish(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once when nothing is active, and the predicate guards against spurious wakeups.
    // The caller is not told whether the wait ended by timeout.
    idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return active_ == 0; });
}

// Waits for the daemon's threads to end, so it must not be called from one of them. Clearing
// daemon_ lets it be called again, as the destructor does.
void HttpServer::stop()
{
    if (daemon_ != nullptr)
        MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

int HttpServer::answer(void* connectionHandle, const char* url, const char* method, const char* upload,
                       std::size_t* uploadSize, void** context)
{
    auto* connection = static_cast<MHD_Connection*>(connectionHandle);
    auto* request = static_cast<RequestContext*>(*context);
    // The first call for a request brings only its headers, with *context still null. Returning 1
    // without queuing a reply asks the library to go on to the body.
    if (request == nullptr) {
        request = new RequestContext;
        *context = request;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++active_;
            request->counted = true;
        }
        // A body announced as too large is refused before it is read.
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // A length too big for the type saturates and so counts as too large, while text that is
        // no number reads as 0. A chunked body announces no length and is measured as it arrives,
        // below.
        if (length != nullptr && std::strtoull(length, nullptr, 10) > Api::kMaxBody)
            request->tooLarge = true;
        else
            return 1;
    }
    // Each call may bring one piece of the body. Setting *uploadSize to 0 reports the piece as
    // consumed; the call that finds it already 0 comes after the last piece.
    if (*uploadSize > 0 && !request->tooLarge) {
        request->body.append(upload, *uploadSize);
        if (request->body.size() > Api::kMaxBody) {
            request->tooLarge = true;
            request->body.clear();
        }
        *uploadSize = 0;
        return 1;
    }
    *uploadSize = 0;

    ApiRequest call;
    call.method = method;
    call.path = url;
    call.host = header(connection, MHD_HTTP_HEADER_HOST);
    call.origin = header(connection, "Origin", &call.hasOrigin);
    call.authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    call.contentType = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    // The body can be moved out because logRequest() reads only the start time from the context.
    call.body = std::move(request->body);
    call.bodyTooLarge = request->tooLarge;
    // Runs on the connection's own thread, so several calls into api_ can be under way at once.
    const ApiResponse response = api_.handle(call);
    logRequest(method, url, response.status, *request);
    return send(connection, response, call.method == "HEAD") == MHD_YES ? 1 : 0;
}

// Also runs for requests the client broke off. The flag is copied out before the context is
// deleted, and the count drops under the mutex so that a waiter cannot miss the change.
void HttpServer::finished(void** context)
{
    auto* request = static_cast<RequestContext*>(*context);
    if (request == nullptr)
        return;
    const bool counted = request->counted;
    delete request;
    *context = nullptr;
    if (counted) {
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
        idle_.notify_all();
    }
}
