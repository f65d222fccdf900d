#include "serve/request_deadline.h"

#include <sys/socket.h>

RequestDeadline::RequestDeadline(std::chrono::milliseconds limit) : limit_(limit)
{
    watcher_ = std::thread([this] { watch(); });
}

RequestDeadline::~RequestDeadline()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    for (Connection* connection : connections_)
        delete connection;
}

void RequestDeadline::opened(void** context, int fd)
{
    auto* connection = new Connection{fd, std::chrono::steady_clock::now()};
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.insert(connection);
    *context = connection;
}

void RequestDeadline::closed(void** context)
{
    auto* connection = static_cast<Connection*>(*context);
    if (connection == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.erase(connection);
    }
    delete connection;
    *context = nullptr;
}

void RequestDeadline::answering(void* context)
{
    if (context == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    static_cast<Connection*>(context)->reading = false;
}

void RequestDeadline::answered(void* context)
{
    if (context == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto* connection = static_cast<Connection*>(context);
    connection->reading = true;
    connection->since = std::chrono::steady_clock::now();
}

void RequestDeadline::watch()
{
    // A tenth of the limit: a connection is dropped at most that late.
    const auto tick = std::max(limit_ / 10, std::chrono::milliseconds(10));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, tick, [this] { return stopping_; })) {
        const auto now = std::chrono::steady_clock::now();
        for (Connection* connection : connections_) {
            if (connection->reading && !connection->dropped && now - connection->since > limit_) {
                // The socket stays open, and its descriptor ours to name,
                // until closed() has taken it out under this lock. Shutting
                // it down ends the connection thread's wait for bytes.
                shutdown(connection->fd, SHUT_RDWR);
                connection->dropped = true;
            }
        }
    }
}
