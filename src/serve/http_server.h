#ifndef MIBBET_SERVE_HTTP_SERVER_H
#define MIBBET_SERVE_HTTP_SERVER_H

#include "serve/api.h"
#include "serve/request_deadline.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include <sys/socket.h>

struct MHD_Daemon;

// The API served over HTTP by libmicrohttpd, one thread per connection, so
// that a request waiting for its transmission holds up no other. Each
// client address may hold a few connections only, and each request must
// arrive whole within a deadline, so that idle or trickling clients cannot
// take every connection.
class HttpServer {
public:
    static constexpr unsigned int kConnectionLimit = 256;
    static constexpr unsigned int kConnectionsPerAddress = 64;
    static constexpr std::chrono::seconds kRequestDeadline{10};

    explicit HttpServer(Api& api);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address; false (with the system's reason in error) when it
    // cannot.
    bool start(const sockaddr_storage& address, std::string& error);
    // The port it listens on (the one the system chose for port 0).
    int port() const { return port_; }

    // Stops taking new connections; those under way go on.
    void stopAccepting();
    // Waits, up to timeoutMs, until no request is being answered.
    void waitForRequestsToFinish(int timeoutMs);
    void stop();

    // Called by the daemon's threads.
    int answer(void* connection, const char* url, const char* method, const char* version, const char* upload,
               std::size_t* uploadSize, void** context);
    void finished(void* connection, void** context);
    RequestDeadline& deadline() { return deadline_; }

private:
    Api& api_;
    RequestDeadline deadline_{kRequestDeadline};
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable idle_;
    int active_ = 0;
};

#endif
