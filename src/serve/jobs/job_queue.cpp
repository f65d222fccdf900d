/*
 * Hands jobs from the loop's thread to one worker thread and their outcomes back. submit() puts a
 * job in waiting_, work() moves it to running_ and sends it through perform(), and finish() leaves
 * the outcome in finished_. A write to the eventfd then wakes the loop, where deliver() calls
 * whoever is to hear of it. mutex_ guards these three, and no callback to the outside runs while
 * it is held.
 */
#include "serve/jobs/job_queue.h"

#include "ir/deadline.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

JobQueue::JobQueue(EventLoop& loop, IrSettings settings, std::size_t capacity)
    : settings_(std::move(settings)), capacity_(capacity)
{
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ >= 0)
        woken_ = loop.watch(wake_, EPOLLIN, [this](std::uint32_t) { deliver(); });
    // The worker starts last, since it reads wake_, which is set above without the mutex.
    worker_ = std::thread([this] { work(); });
}

JobQueue::~JobQueue()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        if (running_ && running_->job.canStop())
            stop_.request();
        // Gone without a shutdown (the loop never ran): what waits is not
        // sent, since nobody would hear how it went.
        waiting_.clear();
    }
    jobs_.notify_all();
    worker_.join();
    // The worker, which writes to wake_, has ended by now. The loop lets go of the descriptor
    // before it is closed, so that it does not watch a number that is free for reuse.
    woken_.reset();
    if (wake_ >= 0)
        close(wake_);
}

std::variant<JobQueue::Ticket, JobQueue::Refusal> JobQueue::submit(Job job, Done done)
{
    // The limits hold here, where every front end's jobs come in.
    if (std::optional<std::string> tooLong = jobwords::tooLong(job))
        return Refusal{Refused::TooLong, std::move(*tooLong)};
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return Refusal{Refused::ShuttingDown, jobwords::kShuttingDown};
    // A hold that was told to stop ends with its transmission in progress:
    // what comes now waits that long at most.
    const auto held = [](const Entry& entry) { return entry.job.held; };
    if ((running_ && held(*running_) && !stop_.requested()) || std::any_of(waiting_.begin(), waiting_.end(), held))
        return Refusal{Refused::Held, jobwords::kHeld};
    // The one running and those waiting besides it; a job the worker has
    // not yet taken counts as the one to run, however quickly the next
    // arrives.
    if (waiting_.size() + (running_ ? 1 : 0) >= capacity_ + 1)
        return Refusal{Refused::Full, jobwords::kQueueFull};
    const Ticket ticket = nextTicket_++;
    waiting_.push_back(Entry{ticket, std::move(job), std::move(done), irNow()});
    jobs_.notify_one();
    return ticket;
}

void JobQueue::onChange(std::function<void(const std::optional<Job>& running)> changed)
{
    // The worker reads changed_ under the same mutex, to decide whether a job's start is worth a
    // wake.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_ = std::move(changed);
}

bool JobQueue::withdraw(Ticket ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(waiting_.begin(), waiting_.end(), [ticket](const Entry& e) { return e.ticket == ticket; });
    if (found == waiting_.end())
        return false;
    waiting_.erase(found);
    return true;
}

std::optional<QueuePosition> JobQueue::position(const std::string& id) const
{
    // An empty id would match a job that came without one.
    if (id.empty())
        return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ && running_->job.id == id) {
        if (!running_->job.isRoutine())
            return QueuePosition{0, 0, 0};
        // runningStep_ counts from 0: index 2 of a routine of five steps is told as step 3 of 5.
        return QueuePosition{0, runningStep_ + 1, static_cast<int>(running_->job.steps().steps.size()), runningPause_};
    }
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        // With a job running, the second one waiting (i is 1) has 2 ahead of it; with none
        // running, 1.
        if (waiting_[i].job.id == id)
            return QueuePosition{i + (running_ ? 1 : 0), 0, 0};
    }
    return std::nullopt;
}

std::optional<Job> JobQueue::stopRunning()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || !running_->job.canStop())
        return std::nullopt;
    // A request that comes when the last transmission is already over does not touch the next job:
    // work() resets stop_ before that one begins.
    stop_.request();
    return running_->job;
}

std::optional<Job> JobQueue::running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_)
        return std::nullopt;
    return running_->job;
}

void JobQueue::stop(Ticket ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ && running_->ticket == ticket) {
        stop_.request();
        return;
    }
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->ticket != ticket)
            continue;
        JobOutcome outcome;
        outcome.kind = JobOutcome::Kind::Stopped;
        outcome.routine.steps = static_cast<int>(it->job.steps().steps.size());
        // No job goes along, so deliver() calls done but not ran_: nothing was sent. The outcome
        // arrives later from the loop, not within this call.
        finished_.push_back(Finished{std::move(it->done), outcome, std::nullopt});
        waiting_.erase(it);
        const std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        return;
    }
}

int JobQueue::retryAfterSeconds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_)
        return 1;
    // Room comes when the job under way ends.
    const auto length = running_->job.held ? std::chrono::microseconds(kHoldBound) : running_->job.length();
    // A job of 10 s begun 3.4 s ago leaves 6.6 s, told as 7. One that has outrun its length gives
    // a negative time and so 1, and a day is the most.
    const auto left = runningSince_ + length - std::chrono::steady_clock::now();
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    return seconds < 1 ? 1 : static_cast<int>(std::min<long long>(seconds, 24 * 3600));
}

bool JobQueue::isShuttingDown() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void JobQueue::shutDown(std::function<void()> idle)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        idle_ = std::move(idle);
        for (Entry& entry : waiting_)
            finished_.push_back(Finished{std::move(entry.done), JobOutcome{JobOutcome::Kind::ShutDown, {}, {}}, std::nullopt});
        waiting_.clear();
        if (running_)
            stop_.request(); // a routine stops after its transmission; a command finishes
    }
    jobs_.notify_all();
    // The wake is needed even when nothing waited or ran, since idle is called only from
    // deliver().
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

void JobQueue::work()
{
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty())
            return; // stopping, nothing left
        running_ = std::move(waiting_.front());
        waiting_.pop_front();
        runningSince_ = std::chrono::steady_clock::now();
        runningStep_ = 0;
        runningPause_ = false;
        // Reset in the same locked stretch that sets running_: an old request cannot end this job,
        // and one meant for this job cannot be wiped out.
        stop_.reset();
        const Job job = running_->job;
        if (changed_) {
            const std::uint64_t one = 1;
            (void)!write(wake_, &one, sizeof one); // the loop says what runs now
        }
        // Its first pause counts from when it could begin: when it came,
        // or when the job before it ended, whichever is later; the thread
        // wakes meanwhile.
        const timespec from = irNsBetween(running_->accepted, lastEnded_) > 0 ? lastEnded_ : running_->accepted;
        // The lock is let go for the whole transmission: the loop's calls would block on it
        // otherwise, and the step callback in perform() takes it itself.
        lock.unlock();

        JobOutcome outcome = perform(job, from);

        lock.lock();
        lastEnded_ = irNow();
        Done done = std::move(running_->done);
        running_.reset();
        lock.unlock();
        finish(std::move(done), job, std::move(outcome));
    }
}

JobOutcome JobQueue::perform(const Job& job, timespec from)
{
    IrSettings settings = settings_;
    settings.delayMs = job.delayMs;
    settings.start = from;
    // One job, one run: a capture holds it whole.
    IrRun run;
    settings.run = &run;
    const Routine steps = job.steps();
    const auto bound = irAddNs(irNow(), std::chrono::duration_cast<std::chrono::nanoseconds>(kHoldBound).count());
    JobOutcome outcome;
    // A job that is not held goes round once. The bound is looked at only between rounds, so a
    // hold can outlast it by the round in progress.
    do {
        outcome.routine = runRoutine(steps, settings, stop_, [this](int index, const RoutineStep& step, std::int64_t) {
            std::lock_guard<std::mutex> lock(mutex_);
            runningStep_ = index;
            runningPause_ = step.kind == RoutineStep::Kind::Pause;
        });
        // Round after round on the same deadlines, as a routine's steps.
        settings.start = outcome.routine.last.finishedAt;
        // A held job ends at its stop: that is how it is meant to end.
    } while (job.held && outcome.routine.kind == RoutineOutcome::Kind::Done && !stop_.requested()
             && irMsUntil(bound) > 0);
    switch (outcome.routine.kind) {
    case RoutineOutcome::Kind::Done:
        outcome.kind = JobOutcome::Kind::Sent;
        break;
    case RoutineOutcome::Kind::Failed:
        outcome.kind = JobOutcome::Kind::Failed;
        break;
    case RoutineOutcome::Kind::Stopped:
        outcome.kind = job.held ? JobOutcome::Kind::Sent : JobOutcome::Kind::Stopped;
        break;
    }
    outcome.result = outcome.kind == JobOutcome::Kind::Failed ? outcome.routine.failure : outcome.routine.last;
    return outcome;
}

void JobQueue::finish(Done done, Job job, JobOutcome outcome)
{
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.push_back(Finished{std::move(done), std::move(outcome), std::move(job)});
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

void JobQueue::deliver()
{
    std::uint64_t count = 0;
    // One read clears the counter however many writes it has gathered. It comes before the swap
    // below, so an outcome added after the swap makes the descriptor readable again and gets its
    // own call.
    while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<Finished> finished;
    std::function<void()> idle;
    std::optional<Job> running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out under the lock and called without it, since a callback may call submit() or
        // another method that locks.
        finished.swap(finished_);
        if (stopping_ && !running_ && waiting_.empty() && idle_)
            idle = std::move(idle_);
        // A job that began and ended since the last wake is not seen here: changed_ is told the
        // present state, not each change.
        if (running_)
            running = running_->job;
    }
    for (Finished& f : finished) {
        if (f.done)
            f.done(f.outcome);
        if (f.ran && ran_)
            ran_(*f.ran, f.outcome);
    }
    if (changed_)
        changed_(running);
    if (idle)
        idle();
}
