#include "serve/http/http_server.h"

#include "text/printable.h"
#include "serve/jobs/job.h"
#include "serve/jobs/log.h"

#include <microhttpd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// What one request has gathered between the daemon's calls.
struct RequestContext {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string body;
    bool tooLarge = false;
    std::optional<ApiResponse> refused;  // decided from the headers alone
    bool asked = false;                  // handed to the API
    bool suspended = false;              // waiting for its job
    std::optional<ApiResponse> response; // the API's answer, once it came
    std::function<void()> leave;         // what the API does if the client leaves meanwhile
    EventLoop::Source hangUp;            // the client's socket, watched while suspended
};

// A suspended request's client, watched for its hang-up: the library does
// not look at a suspended connection.
void watchHangUp(EventLoop& loop, MHD_Connection* connection, RequestContext& request)
{
    if (!request.leave)
        return;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr)
        return;
    RequestContext* self = &request;
    request.hangUp = loop.watch(info->connect_fd, EPOLLRDHUP, [self](std::uint32_t revents) {
        if ((revents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0)
            return;
        self->hangUp.reset();
        const std::function<void()> leave = std::move(self->leave);
        self->leave = nullptr;
        if (leave)
            leave(); // answers, when it took the job back: the connection resumes and closes
    });
}

// The client's address as the log and the job's asker name it.
std::string peerOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr)
        return {};
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

std::string header(MHD_Connection* connection, const char* name, bool* present = nullptr)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    if (present != nullptr)
        *present = value != nullptr;
    return value != nullptr ? value : "";
}

// The framing headers of a request, and those that say where it comes
// from: every copy of them.
struct Framing {
    int contentLengths = 0;
    bool lengthsDiffer = false;
    std::string firstLength;
    bool transferEncoding = false;
    int hosts = 0;
    int origins = 0;
};

MHD_Result countFraming(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value)
{
    auto& framing = *static_cast<Framing*>(cls);
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
        const std::string text = value != nullptr ? value : "";
        if (framing.contentLengths++ == 0)
            framing.firstLength = text;
        else if (text != framing.firstLength)
            framing.lengthsDiffer = true;
    } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
        framing.transferEncoding = true;
    } else if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
        ++framing.hosts;
    } else if (strcasecmp(key, "Origin") == 0) {
        ++framing.origins;
    }
    return MHD_YES;
}

// A body whose length two headers tell differently is read one way here
// and another way by a proxy in front, and a request with two Hosts or two
// Origins passes one check and means the other: refused, and the
// connection closed.
std::optional<ApiResponse> ambiguousFraming(MHD_Connection* connection)
{
    Framing framing;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &countFraming, &framing);
    if (framing.lengthsDiffer)
        return apiError(400, "the request has two different Content-Length headers");
    if (framing.contentLengths > 0 && framing.transferEncoding)
        return apiError(400, "the request has both Content-Length and Transfer-Encoding");
    // The checks of where a request comes from read one copy; a second
    // one may say something else to whoever reads the other.
    if (framing.hosts > 1)
        return apiError(400, "the request has more than one Host header");
    if (framing.origins > 1)
        return apiError(400, "the request has more than one Origin header");
    return std::nullopt;
}

MHD_Result send(MHD_Connection* connection, const ApiResponse& response, bool close)
{
    // HEAD gets the same headers, Content-Length included; the library
    // leaves the body out.
    MHD_Response* reply = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                          MHD_RESPMEM_MUST_COPY);
    if (reply == nullptr)
        return MHD_NO;
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(reply, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(reply, name.c_str(), value.c_str());
    if (close)
        MHD_add_response_header(reply, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(response.status), reply);
    MHD_destroy_response(reply);
    return queued;
}

void* contextOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? info->socket_context : nullptr;
}

MHD_Result onRequest(void* server, MHD_Connection* connection, const char* url, const char* method,
                     const char* version, const char* upload, std::size_t* uploadSize, void** context)
{
    return static_cast<HttpServer*>(server)->answer(connection, url, method, version, upload, uploadSize, context)
                   == 1
               ? MHD_YES
               : MHD_NO;
}

void onCompleted(void* server, MHD_Connection* connection, void** context, MHD_RequestTerminationCode /*why*/)
{
    static_cast<HttpServer*>(server)->finished(connection, context);
}

void onConnection(void* server, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code)
{
    RequestDeadline& deadline = static_cast<HttpServer*>(server)->deadline();
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info != nullptr)
            deadline.opened(socketContext, info->connect_fd);
    } else {
        deadline.closed(socketContext);
    }
}

// The listening socket, made here so that a failure has the system's
// reason (the library only says that it could not start).
int listenOn(const sockaddr_storage& address, unsigned int backlog, std::string& error)
{
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + errnoText(errno);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An address of the machine's that is not up yet (a LAN address at
    // boot, before the network) is bound all the same: it is served as
    // soon as it appears, instead of failing the start.
    if (address.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    else
        setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
    const socklen_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0
        || listen(fd, static_cast<int>(backlog)) != 0) {
        error = errnoText(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd)
{
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        return 0;
    return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                                       : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

} // namespace

HttpServer::HttpServer(EventLoop& loop, Api& api) : loop_(loop), api_(api) {}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(const sockaddr_storage& address, unsigned int connectionLimit, std::string& error)
{
    const int fd = listenOn(address, connectionLimit, error);
    if (fd < 0)
        return false;
    port_ = boundPort(fd);
    // Driven from the loop through the library's epoll descriptor; its
    // inter-thread channel lets a resumed request wake that descriptor.
    unsigned int flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
    if (address.ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    const auto seconds = static_cast<unsigned int>(kRequestDeadline.count());
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, this,
                               MHD_OPTION_LISTEN_SOCKET, fd,
                               MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this,
                               MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
                               MHD_OPTION_CONNECTION_LIMIT, connectionLimit,
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress,
                               MHD_OPTION_CONNECTION_TIMEOUT, seconds,
                               // A request here is small (a body of 1 KiB at
                               // most), and the library clears a
                               // connection's memory for every request:
                               // half its default is plenty.
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(16 * 1024),
                               MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = "the HTTP server could not start";
        close(fd);
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    if (info == nullptr) {
        error = "the HTTP server has no epoll descriptor";
        stop();
        return false;
    }
    events_ = loop_.watch(info->epoll_fd, EPOLLIN, [this](std::uint32_t) { run(); });
    timer_ = loop_.after(std::chrono::seconds(1), [this] {
        timerDue_.reset();
        run();
    });
    soon_ = loop_.soon([this] { run(); });
    soon_.setEnabled(false);
    // A tenth of the deadline: a connection is dropped at most that late.
    // Only while there are connections: an idle server sleeps.
    deadlineTick_ = loop_.after(kRequestDeadline / 10, [this] {
        deadline_.tick(RequestDeadline::Clock::now());
        deadlineTicking_ = deadline_.open() > 0;
        if (deadlineTicking_)
            deadlineTick_.restart(kRequestDeadline / 10);
    });
    deadlineTick_.setEnabled(false);
    timer_.setEnabled(false);
    run();
    return true;
}

void HttpServer::run()
{
    if (daemon_ == nullptr)
        return;
    MHD_run(daemon_);
    if (deadline_.open() > 0 && !deadlineTicking_) {
        deadlineTicking_ = true;
        deadlineTick_.restart(kRequestDeadline / 10);
    }
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    // Its own next deadline (an idle connection's timeout), a second at
    // most; none when it has no connection: its epoll descriptor wakes
    // the loop for a new one. The timer moves only when that comes sooner
    // than it is set for, not on every request.
    if (MHD_get_timeout(daemon_, &timeout) != MHD_YES) {
        timerDue_.reset();
        timer_.setEnabled(false);
        return;
    }
    const auto after = std::chrono::milliseconds(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, 1000));
    const auto due = EventLoop::Clock::now() + after;
    if (!timerDue_ || due < *timerDue_) {
        timerDue_ = due;
        timer_.restart(after);
    }
}

void HttpServer::resumed()
{
    soon_.again();
}

void HttpServer::stopAccepting()
{
    if (daemon_ == nullptr)
        return;
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (listening != MHD_INVALID_SOCKET)
        close(listening);
}

void HttpServer::stop()
{
    events_.reset();
    timer_.reset();
    soon_.reset();
    deadlineTick_.reset();
    if (daemon_ != nullptr)
        MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

int HttpServer::answer(void* connectionHandle, const char* url, const char* method, const char* version,
                       const char* upload, std::size_t* uploadSize, void** context)
{
    auto* connection = static_cast<MHD_Connection*>(connectionHandle);
    auto* request = static_cast<RequestContext*>(*context);
    // No exception may reach the library.
    try {
        if (request == nullptr) {
            request = new RequestContext;
            *context = request;
            ++active_;
            request->refused = ambiguousFraming(connection);
            // A body announced as too large is refused before it is read.
            const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                             MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (length != nullptr && std::strtoull(length, nullptr, 10) > Api::kMaxBody)
                request->tooLarge = true;
            if (!request->refused && !request->tooLarge)
                return 1;
        }
        if (*uploadSize > 0 && !request->refused && !request->tooLarge) {
            // A body without a length (chunked) is read to its end even once
            // it is too large, so that the client reads the 413; the
            // deadline bounds how long that may take.
            if (request->body.size() + *uploadSize > Api::kMaxBody) {
                request->tooLarge = true;
                request->body.clear();
            } else {
                request->body.append(upload, *uploadSize);
            }
            *uploadSize = 0;
            return 1;
        }
        if (*uploadSize > 0 && request->tooLarge && !request->refused
            && MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) == nullptr) {
            *uploadSize = 0;
            return 1;
        }
        *uploadSize = 0;

        if (!request->asked) {
            request->asked = true;
            deadline_.answering(contextOf(connection));
            if (request->refused) {
                request->response = *request->refused;
            } else {
                ApiRequest call;
                call.method = method;
                call.path = url;
                if (const char* id = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "id"))
                    call.queueId = id;
                call.version = version;
                call.host = header(connection, MHD_HTTP_HEADER_HOST, &call.hasHost);
                call.origin = header(connection, "Origin", &call.hasOrigin);
                call.authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
                call.contentType = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
                call.body = std::move(request->body);
                call.bodyTooLarge = request->tooLarge;
                call.peer = peerOf(connection);
                call.whenGone = [request](std::function<void()> leave) { request->leave = std::move(leave); };
                api_.handle(call, [this, connection, request](ApiResponse response) {
                    request->response = std::move(response);
                    request->hangUp.reset();
                    if (request->suspended) {
                        request->suspended = false;
                        MHD_resume_connection(connection);
                        resumed();
                    }
                });
            }
            if (!request->response) {
                // Its job waits or runs: no thread is held meanwhile. The
                // library does not look at a suspended connection: a client
                // that hangs up meanwhile is watched for here.
                request->suspended = true;
                MHD_suspend_connection(connection);
                watchHangUp(loop_, connection, *request);
                return 1;
            }
        }
        if (!request->response)
            return 1;
        logRequest(method, url, request->response->status, request->start, request->response->failure);
        return send(connection, *request->response, request->refused.has_value()) == MHD_YES ? 1 : 0;
    } catch (const std::exception& e) {
        logLine(std::string("unexpected error answering ") + printable(method) + " " + printable(url) + ": "
                + printable(e.what()));
    } catch (...) {
        logLine(std::string("unexpected error answering ") + printable(method) + " " + printable(url));
    }
    try {
        const ApiResponse failed = apiError(500, jobwords::kUnexpected);
        logRequest(method, url, failed.status, request != nullptr ? request->start : std::chrono::steady_clock::now());
        return send(connection, failed, true) == MHD_YES ? 1 : 0;
    } catch (...) {
        return 0; // out of memory: the library drops the connection
    }
}

void HttpServer::finished(void* connection, void** context)
{
    deadline_.answered(contextOf(static_cast<MHD_Connection*>(connection)));
    auto* request = static_cast<RequestContext*>(*context);
    if (request == nullptr)
        return;
    delete request;
    *context = nullptr;
    --active_;
}
