#ifndef MIBBET_SERVE_SEND_QUEUE_H
#define MIBBET_SERVE_SEND_QUEUE_H

#include "ir/transmit.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

// What became of one queued command.
struct SendOutcome {
    enum class Kind { Sent, Failed, ShutDown } kind = Kind::Sent;
    IrResult result; // for Sent and Failed
};

// Commands transmitted one at a time, in the order they were accepted, on
// a thread of their own, so that two never overlap. At most `capacity` wait
// besides the one being sent. A command once accepted
// is sent even if nobody waits for its outcome any more.
class SendQueue {
public:
    // settings name the device and the waits; each command brings its delay.
    SendQueue(IrSettings settings, std::size_t capacity);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Accepts a command, or none when the queue is full or shutting down.
    // id, when not empty, lets its client ask where the command stands.
    std::optional<std::future<SendOutcome>> submit(int code, int delayMs, const std::string& id = {});

    // Where the command with id stands: 0 while it is being sent, N when N
    // commands go before it, none when no such command is held.
    std::optional<std::size_t> position(const std::string& id) const;

    // How long a refused client should wait before trying again, in whole
    // seconds (at least 1): the time the queue needs to make room.
    int retryAfterSeconds() const;

    const std::string& device() const { return settings_.device; }

    // True once shutDown() has begun: nothing more is accepted.
    bool isShuttingDown() const;

    // Stops accepting, lets the transmission in progress finish, and
    // answers every waiting command with ShutDown.
    void shutDown();

private:
    struct Job {
        int code;
        int delayMs;
        std::string id;
        std::promise<SendOutcome> outcome;
    };

    void run();

    const IrSettings settings_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> waiting_;
    std::optional<int> sendingDelayMs_; // the transmission under way
    std::string sendingId_;
    bool stopping_ = false;
    std::thread worker_;
};

#endif
