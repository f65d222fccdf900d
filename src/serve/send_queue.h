#ifndef MIBBET_SERVE_SEND_QUEUE_H
#define MIBBET_SERVE_SEND_QUEUE_H

#include "ir/transmit.h"
#include "routines/routine.h"
#include "routines/runner.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// What became of one queued job.
struct SendOutcome {
    enum class Kind { Sent, Failed, Stopped, ShutDown } kind = Kind::Sent;
    IrResult result;        // a command's transmission; a routine's failed one
    RoutineOutcome routine; // for a routine: how far it got
};

// Where a job stands: ahead is 0 while it runs; a running routine also
// tells its step (from 1).
struct QueuePosition {
    std::size_t ahead = 0;
    int step = 0;
    int steps = 0;
};

// Jobs (a command, or a whole routine) run one at a time, in the order they
// were accepted, on a thread of their own, so that nothing from another
// client runs inside a routine and no two transmissions overlap. At most
// `capacity` wait besides the one running. A job once accepted runs even if
// nobody waits for its outcome any more.
class SendQueue {
public:
    // settings name the device and the waits; each job brings its delay.
    SendQueue(IrSettings settings, std::size_t capacity);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Accepts a command, or none when the queue is full or shutting down.
    // id, when not empty, lets its client ask where the command stands.
    std::optional<std::future<SendOutcome>> submit(int code, int delayMs, const std::string& id = {});
    // The same for a routine; delayMs where it sets none of its own.
    std::optional<std::future<SendOutcome>> submitRoutine(std::shared_ptr<const Routine> routine, int delayMs,
                                                          const std::string& id = {});

    // Where the job with id stands; none when no such job is held.
    std::optional<QueuePosition> position(const std::string& id) const;

    // Stops the routine that runs (after its transmission in progress; a
    // pause ends at once): its name, or none when no routine runs.
    std::optional<std::string> stopRoutine();

    const std::string& device() const { return settings_.device; }

    // How long a refused client should wait before trying again, in whole
    // seconds (at least 1): the time the queue needs to make room.
    int retryAfterSeconds() const;

    // True once shutDown() has begun: nothing more is accepted.
    bool isShuttingDown() const;

    // Stops accepting, lets the transmission in progress finish (a routine
    // stops after it), and answers every waiting job with ShutDown.
    void shutDown();

private:
    struct Job {
        int code = 0;
        int delayMs = 0;
        std::string id;
        std::shared_ptr<const Routine> routine; // none: a command
        std::promise<SendOutcome> outcome;
    };

    std::optional<std::future<SendOutcome>> accept(Job job);
    void run();
    SendOutcome perform(const Job& job);

    const IrSettings settings_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> waiting_;
    std::optional<int> runningDelayMs_; // the job under way
    std::string runningId_;
    std::shared_ptr<const Routine> runningRoutine_;
    int runningStep_ = 0;
    RoutineStop stop_;
    bool stopping_ = false;
    std::thread worker_;
};

#endif
