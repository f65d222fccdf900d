#ifndef MIBBET_SERVE_REQUEST_DEADLINE_H
#define MIBBET_SERVE_REQUEST_DEADLINE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

// Drops the connections whose request (headers and body) has not arrived
// whole within a fixed time of the connection opening or of its previous
// answer. An idle timeout alone would let a client that sends a byte every
// few seconds hold its connection, and its thread, for ever.
class RequestDeadline {
public:
    explicit RequestDeadline(std::chrono::milliseconds limit);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    // A connection on socket fd opened; its handle goes into *context.
    void opened(void** context, int fd);
    // The connection is about to be closed; its socket is still open.
    void closed(void** context);
    // Its request arrived whole and is being answered: no deadline now.
    void answering(void* context);
    // Its answer went out: the next request's time starts.
    void answered(void* context);

    std::chrono::milliseconds limit() const { return limit_; }

private:
    struct Connection {
        int fd;
        std::chrono::steady_clock::time_point since;
        bool reading = true;
        bool dropped = false;
    };

    void watch();

    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_set<Connection*> connections_;
    bool stopping_ = false;
    std::thread watcher_;
};

#endif
