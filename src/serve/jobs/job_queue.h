#ifndef MIBBET_SERVE_JOB_QUEUE_H
#define MIBBET_SERVE_JOB_QUEUE_H

#include "loop/event_loop.h"
#include "routines/runner.h"
#include "serve/jobs/job.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

// Where a job stands: ahead is 0 while it runs; a running routine also
// tells its step (from 1), and whether that step is a pause.
struct QueuePosition {
    std::size_t ahead = 0;
    int step = 0;
    int steps = 0;
    bool pausing = false;
};

// Jobs run one at a time, in the order they were accepted, on the one
// thread that transmits, so that nothing from another client runs inside a
// routine and no two transmissions overlap. At most `capacity` wait besides
// the one running. Everything else happens on the loop's thread: jobs are
// given and stopped there, and each job's outcome is handed back there (an
// eventfd wakes the loop), once, whatever became of it. A job once
// accepted runs even if nobody waits for its outcome any more.
class JobQueue {
public:
    using Ticket = std::uint64_t;
    using Done = std::function<void(const JobOutcome&)>;
    enum class Refused { Full, ShuttingDown, TooLong, Held };
    // Why a job was not taken, in the words every front end answers with.
    struct Refusal {
        Refused why = Refused::Full;
        std::string words;
    };

    // settings name the device and the waits; each job brings its delay.
    JobQueue(EventLoop& loop, IrSettings settings, std::size_t capacity);
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Takes job when it is within a job's limits (jobwords::tooLong), no
    // held button repeats (it would wait for the hold's end, up to its
    // bound) and there is room; done is called on the loop once it is over.
    std::variant<Ticket, Refusal> submit(Job job, Done done);

    // Told on the loop whenever a job begins or ends: the one that runs
    // now, or none.
    void onChange(std::function<void(const std::optional<Job>& running)> changed);
    // Told on the loop's thread of every job that ran, whoever asked for
    // it, once its asker has been answered: what the port did.
    void onRan(std::function<void(const Job& job, const JobOutcome& outcome)> ran) { ran_ = std::move(ran); }

    // Takes back the job of ticket while it still waits (its asker left):
    // it is never sent, and its done is not called. False once it runs, or
    // is over.
    bool withdraw(Ticket ticket);

    // Where the job with id stands; none when no such job is held.
    std::optional<QueuePosition> position(const std::string& id) const;

    // Stops the job that runs, when it is one that a stop can end (a
    // routine, a repeated or held command), after its transmission in
    // progress; a pause ends at once. The job as it was asked for, or none.
    std::optional<Job> stopRunning();

    // The job that runs now, as it was asked for; none when none does.
    std::optional<Job> running() const;

    // Stops the job with ticket, wherever it is: one still waiting ends
    // Stopped without a transmission.
    void stop(Ticket ticket);

    // How long a refused client should wait before trying again, in whole
    // seconds (at least 1): until the running job ends and frees a place.
    int retryAfterSeconds() const;

    bool isShuttingDown() const;

    // Stops accepting, lets the transmission in progress finish (the job
    // stops after it) and answers every waiting job ShutDown; idle is
    // called on the loop once nothing runs any more.
    void shutDown(std::function<void()> idle);

    const std::string& device() const { return settings_.device; }

private:
    struct Entry {
        Ticket ticket = 0;
        Job job;
        Done done;
        timespec accepted{}; // when it was taken in (CLOCK_MONOTONIC)
    };
    struct Finished {
        Done done;
        JobOutcome outcome;
        std::optional<Job> ran; // the job, when it ran
    };

    void work();
    JobOutcome perform(const Job& job, timespec from);
    // The worker's side: an outcome for the loop.
    void finish(Done done, Job job, JobOutcome outcome);
    // The loop's side: every outcome handed over so far.
    void deliver();

    const IrSettings settings_;
    std::function<void(const std::optional<Job>&)> changed_;
    std::function<void(const Job&, const JobOutcome&)> ran_;
    const std::size_t capacity_;
    int wake_ = -1; // eventfd
    EventLoop::Source woken_;

    mutable std::mutex mutex_;
    std::condition_variable jobs_;
    std::deque<Entry> waiting_;
    std::optional<Entry> running_; // its done stays with the worker
    std::chrono::steady_clock::time_point runningSince_;
    timespec lastEnded_{}; // when the worker was last free again
    int runningStep_ = 0;
    bool runningPause_ = false;
    std::vector<Finished> finished_;
    bool stopping_ = false;
    Ticket nextTicket_ = 1;
    RoutineStop stop_;
    std::function<void()> idle_;
    std::thread worker_;
};

#endif
