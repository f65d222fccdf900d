/*
 * Times how long each connection takes to deliver a request and shuts down the sockets of those
 * that overrun. opened() allocates a record and hands it out through *context, later calls find it
 * there again, and tick() goes over the whole set. Nothing here locks, so calls must come one at a
 * time.
 */
#include "serve/http/request_deadline.h"

#include <sys/socket.h>

RequestDeadline::~RequestDeadline()
{
    // Frees the records of connections for which closed() was never called.
    for (Connection* connection : connections_)
        delete connection;
}

void RequestDeadline::opened(void** context, int fd)
{
    auto* connection = new Connection{fd, Clock::now()};
    connections_.insert(connection);
    *context = connection;
}

void RequestDeadline::closed(void** context)
{
    auto* connection = static_cast<Connection*>(*context);
    if (connection == nullptr)
        return;
    connections_.erase(connection);
    delete connection;
    *context = nullptr;
}

void RequestDeadline::answering(void* context)
{
    if (context != nullptr)
        static_cast<Connection*>(context)->reading = false;
}

void RequestDeadline::answered(void* context)
{
    if (context == nullptr)
        return;
    auto* connection = static_cast<Connection*>(context);
    connection->reading = true;
    connection->since = Clock::now();
}

void RequestDeadline::tick(Clock::time_point now)
{
    for (Connection* connection : connections_) {
        // With a limit of 10 s and since at 0 s, a tick at exactly 10 s leaves the connection and
        // one at 10.5 s drops it. The record stays in the set, so the loop's iterators hold.
        if (connection->reading && !connection->dropped && now - connection->since > limit_) {
            // The socket stays open, its descriptor ours to name, until
            // closed() has taken it out.
            shutdown(connection->fd, SHUT_RDWR);
            connection->dropped = true;
        }
    }
}
