#ifndef MIBBET_SERVE_HTTP_SERVER_H
#define MIBBET_SERVE_HTTP_SERVER_H

#include "loop/event_loop.h"
#include "serve/http/api.h"
#include "serve/http/request_deadline.h"

#include <optional>
#include <string>

#include <sys/socket.h>

struct MHD_Daemon;

// The API over HTTP: libmicrohttpd driven from the event loop (its epoll
// descriptor and its timeout), no thread of its own. A request that waits
// for its job is suspended, holding no thread, and resumed when the job is
// over. Each client address may hold a few connections only, and each
// request must arrive whole within a deadline, so that idle or trickling
// clients cannot take every connection.
class HttpServer {
public:
    static constexpr unsigned int kConnectionsPerAddress = 64;
    static constexpr std::chrono::seconds kRequestDeadline{10};

    HttpServer(EventLoop& loop, Api& api);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address, for at most connectionLimit connections in all;
    // false (with the system's reason in error) when it cannot.
    bool start(const sockaddr_storage& address, unsigned int connectionLimit, std::string& error);
    // The port it listens on (the one the system chose for port 0).
    int port() const { return port_; }

    // Stops taking new connections; those under way go on.
    void stopAccepting();
    // No request is being answered.
    bool idle() const { return active_ == 0; }
    void stop();

    // Called by the library, on the loop's thread.
    int answer(void* connection, const char* url, const char* method, const char* version, const char* upload,
               std::size_t* uploadSize, void** context);
    void finished(void* connection, void** context);
    RequestDeadline& deadline() { return deadline_; }

private:
    // Lets the library do what is due, and sets the timer for its next.
    void run();
    // A request was resumed: the library sends its answer when it runs
    // next, which is made to be soon.
    void resumed();

    EventLoop& loop_;
    Api& api_;
    RequestDeadline deadline_{kRequestDeadline};
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    int active_ = 0;
    EventLoop::Source events_;
    EventLoop::Source timer_;
    std::optional<EventLoop::Clock::time_point> timerDue_; // when timer_ fires
    EventLoop::Source soon_;
    EventLoop::Source deadlineTick_;
    bool deadlineTicking_ = false; // armed: while there are connections
};

#endif
