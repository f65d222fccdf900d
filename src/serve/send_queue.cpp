/*
 * Runs commands and routines one after another on a worker thread and gives each caller a future
 * for the outcome. accept() appends a job under mutex_ and wakes run(), which moves it out of
 * waiting_, publishes it in the running fields, performs it unlocked, clears the fields and
 * fulfils the promise. position(), stopRoutine() and retryAfterSeconds() read those fields; a set
 * runningDelayMs_ marks a job as under way.
 */
#include "serve/send_queue.h"

SendQueue::SendQueue(IrSettings settings, std::size_t capacity)
    : settings_(std::move(settings)), capacity_(capacity)
{
    worker_ = std::thread([this] { run(); });
}

SendQueue::~SendQueue()
{
    shutDown();
}

std::optional<std::future<SendOutcome>> SendQueue::submit(int code, int delayMs, const std::string& id)
{
    Job job;
    job.code = code;
    job.delayMs = delayMs;
    job.id = id;
    return accept(std::move(job));
}

std::optional<std::future<SendOutcome>> SendQueue::submitRoutine(std::shared_ptr<const Routine> routine, int delayMs,
                                                                 const std::string& id)
{
    Job job;
    job.delayMs = delayMs;
    job.id = id;
    job.routine = std::move(routine);
    return accept(std::move(job));
}

std::optional<std::future<SendOutcome>> SendQueue::accept(Job job)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The one running and those waiting besides it; a job the worker has
    // not yet taken counts as the one to run, however quickly the next
    // arrives.
    const std::size_t held = waiting_.size() + (runningDelayMs_ ? 1 : 0);
    // With capacity_ 8, nine jobs may be held: one running and eight waiting, or nine waiting
    // before the worker takes the first.
    if (stopping_ || held >= capacity_ + 1)
        return std::nullopt;
    waiting_.push_back(std::move(job));
    // Taken before the lock is released, since the worker may then move the job out of waiting_ at
    // once.
    std::future<SendOutcome> outcome = waiting_.back().outcome.get_future();
    wake_.notify_one();
    return outcome;
}

std::optional<QueuePosition> SendQueue::position(const std::string& id) const
{
    if (id.empty())
        return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    if (runningDelayMs_ && runningId_ == id)
        return QueuePosition{0, runningRoutine_ ? runningStep_ + 1 : 0,
                             runningRoutine_ ? static_cast<int>(runningRoutine_->steps.size()) : 0};
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        // The first waiting job has 1 ahead of it while another runs, and 0 when the worker has
        // yet to take it.
        if (waiting_[i].id == id)
            return QueuePosition{i + (runningDelayMs_ ? 1 : 0), 0, 0};
    }
    return std::nullopt;
}

std::optional<std::string> SendQueue::stopRoutine()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!runningRoutine_)
        return std::nullopt;
    stop_.request();
    return runningRoutine_->name;
}

int SendQueue::retryAfterSeconds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Room comes when the transmission under way ends.
    const int ms = kIrFramesPerSend * runningDelayMs_.value_or(kIrDefaultDelayMs);
    // Rounded up to whole seconds: 1001 ms gives 2, while 1000 ms or less gives 1.
    return ms <= 1000 ? 1 : (ms + 999) / 1000;
}

bool SendQueue::isShuttingDown() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void SendQueue::shutDown()
{
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(waiting_);
        if (runningRoutine_)
            stop_.request();
        wake_.notify_one();
    }
    for (Job& job : dropped)
        job.outcome.set_value(SendOutcome{SendOutcome::Kind::ShutDown, {}, {}});
    // A later call, such as the destructor's, finds nothing left to join; a thread cannot join
    // itself.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
}

SendOutcome SendQueue::perform(const Job& job)
{
    IrSettings settings = settings_;
    settings.delayMs = job.delayMs;
    if (!job.routine) {
        const IrResult result = irTransmit(settings, job.code);
        return SendOutcome{result.ok() ? SendOutcome::Kind::Sent : SendOutcome::Kind::Failed, result, {}};
    }
    const RoutineOutcome outcome = runRoutine(*job.routine, settings, stop_, [this](int index, const RoutineStep&, std::int64_t) {
        std::lock_guard<std::mutex> lock(mutex_);
        runningStep_ = index;
    });
    switch (outcome.kind) {
    case RoutineOutcome::Kind::Done:
        return SendOutcome{SendOutcome::Kind::Sent, {}, outcome};
    case RoutineOutcome::Kind::Failed:
        return SendOutcome{SendOutcome::Kind::Failed, outcome.failure, outcome};
    case RoutineOutcome::Kind::Stopped:
        break;
    }
    return SendOutcome{SendOutcome::Kind::Stopped, {}, outcome};
}

void SendQueue::run()
{
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty())
            return; // stopping, nothing left
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        runningDelayMs_ = job.delayMs;
        runningId_ = job.id;
        runningRoutine_ = job.routine;
        runningStep_ = 0;
        // Done under the lock that publishes the routine, so that a stop requested for this job is
        // not wiped out.
        stop_.reset();
        lock.unlock();

        // Runs unlocked, because the routine's progress callback takes mutex_ itself and clients
        // must be able to submit and ask meanwhile.
        const SendOutcome outcome = perform(job);

        lock.lock();
        // Cleared before the promise is set, so a client that has its outcome no longer finds the
        // job running.
        runningDelayMs_.reset();
        runningId_.clear();
        runningRoutine_.reset();
        lock.unlock();
        job.outcome.set_value(outcome);
    }
}
