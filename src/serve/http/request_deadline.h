#ifndef MIBBET_SERVE_REQUEST_DEADLINE_H
#define MIBBET_SERVE_REQUEST_DEADLINE_H

#include <chrono>
#include <unordered_set>

// Drops the connections whose request (headers and body) has not arrived
// whole within a fixed time of the connection opening or of its previous
// answer. An idle timeout alone would let a client that sends a byte every
// few seconds hold its connection for ever. Driven by the loop: tick() at
// a tenth of the limit.
class RequestDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit RequestDeadline(std::chrono::milliseconds limit) : limit_(limit) {}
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
    // Shuts down, once, each connection past its deadline; its library
    // then sees the end of the stream and closes it.
    void tick(Clock::time_point now);

    std::chrono::milliseconds limit() const { return limit_; }
    std::size_t open() const { return connections_.size(); }

private:
    struct Connection {
        int fd;
        Clock::time_point since;
        bool reading = true;
        bool dropped = false;
    };

    const std::chrono::milliseconds limit_;
    std::unordered_set<Connection*> connections_;
};

#endif
