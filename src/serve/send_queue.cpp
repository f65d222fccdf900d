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
    std::lock_guard<std::mutex> lock(mutex_);
    // The one being sent and those waiting besides it; a command the worker
    // has not yet taken counts as the one to be sent, however quickly the
    // next arrives.
    const std::size_t held = waiting_.size() + (sendingDelayMs_ ? 1 : 0);
    if (stopping_ || held >= capacity_ + 1)
        return std::nullopt;
    waiting_.push_back(Job{code, delayMs, id, {}});
    std::future<SendOutcome> outcome = waiting_.back().outcome.get_future();
    wake_.notify_one();
    return outcome;
}

int SendQueue::retryAfterSeconds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Room comes when the transmission under way ends.
    const int ms = kIrFramesPerSend * sendingDelayMs_.value_or(kIrDefaultDelayMs);
    return ms <= 1000 ? 1 : (ms + 999) / 1000;
}

std::optional<std::size_t> SendQueue::position(const std::string& id) const
{
    if (id.empty())
        return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    if (sendingDelayMs_ && sendingId_ == id)
        return 0;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        if (waiting_[i].id == id)
            return i + (sendingDelayMs_ ? 1 : 0);
    }
    return std::nullopt;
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
        wake_.notify_one();
    }
    for (Job& job : dropped)
        job.outcome.set_value(SendOutcome{SendOutcome::Kind::ShutDown, {}});
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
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
        sendingDelayMs_ = job.delayMs;
        sendingId_ = job.id;
        lock.unlock();

        IrSettings settings = settings_;
        settings.delayMs = job.delayMs;
        const IrResult result = irTransmit(settings, job.code);
        lock.lock();
        sendingDelayMs_.reset();
        sendingId_.clear();
        lock.unlock();
        job.outcome.set_value(
            SendOutcome{result.ok() ? SendOutcome::Kind::Sent : SendOutcome::Kind::Failed, result});
    }
}
