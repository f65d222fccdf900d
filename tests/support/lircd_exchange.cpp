/*
 * Socket helpers for talking to a daemon over a Unix stream socket: connectUnix() gives the
 * descriptor, and lircdExchange() sends on it and collects the reply through readUntil(). The
 * caller owns the descriptor and closes it.
 */
#include "lircd_exchange.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

std::string lircdExchange(int fd, const std::string& bytes, std::chrono::milliseconds limit)
{
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    bool closed = false;
    // A close counts only before END has come: "BEGIN\n" and then a close gives "BEGIN\n<closed>".
    const std::string answer =
        readUntil(fd, [](const std::string& so) { return so.find("END\n") != std::string::npos; }, limit, &closed);
    return closed ? answer + "<closed>" : answer;
}

int connectUnix(const std::string& path, std::chrono::milliseconds limit)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Non-blocking, a full backlog fails at once with EAGAIN instead of waiting.
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        // Saved first, since close may change errno.
        const int error = errno;
        close(fd);
        if (error != EAGAIN || std::chrono::steady_clock::now() > giveUp)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string readUntil(int fd, const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit,
                      bool* closed)
{
    std::string heard;
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    // done sees everything so far, so a marker split over two reads is still found. Polling in 100
    // ms steps keeps the limit checked on a silent line.
    while (!done(heard) && std::chrono::steady_clock::now() < giveUp) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed != nullptr)
                *closed = true;
            break;
        }
        heard.append(buffer, static_cast<std::size_t>(n));
    }
    return heard;
}
