#ifndef MIBBET_TESTS_NOTIFY_SOCKET_H
#define MIBBET_TESTS_NOTIFY_SOCKET_H

#include "serve_process.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The service manager's notification socket, as systemd gives its path
// to a service in NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool isOpen() const { return fd_ >= 0; }
    // The next message, or empty after limit.
    std::string next(std::chrono::milliseconds limit)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return {};
        char buffer[512];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Reads on until wanted comes (then wanted), for at most 50 messages or
    // until limit passes without one (then empty).
    std::string until(const std::string& wanted, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        for (int i = 0; i < 50; ++i) {
            const std::string message = next(limit);
            if (message == wanted || message.empty())
                return message;
        }
        return {};
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The server started as the service manager starts it, telling it on the
// socket at notify (and asked for watchdog pings at watchdogUsec, when
// given). The variables are the server's alone: the test's only while it
// starts.
inline std::unique_ptr<ServeProcess> startManaged(const std::string& notify, std::vector<std::string> args,
                                                  const char* watchdogUsec = nullptr)
{
    setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    if (watchdogUsec != nullptr)
        setenv("WATCHDOG_USEC", watchdogUsec, 1);
    auto server = std::make_unique<ServeProcess>(std::move(args));
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    return server;
}

#endif
