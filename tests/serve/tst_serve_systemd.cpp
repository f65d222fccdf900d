// mibbet-serve as systemd's service manager meets it (Type=notify): READY=1
// once it listens, WATCHDOG=1 from its loop at half the watchdog's
// interval, STOPPING=1 on its way out. The manager's socket is the test's.

#include "capture.h"
#include "http_client.h"
#include "serve_process.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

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

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace

TEST(ServeSystemd, ReadyOnceItListensThenWatchdogPingsThenStopping)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.isOpen());
    // For the server alone: the variables are the test's only while it
    // starts.
    setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);
    ServeProcess server({"--device", target.path()});
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(server.isUp());
    std::string first = manager.next(20s);
    EXPECT_EQ(first, "READY=1");
    // It listens by then.
    EXPECT_EQ(httpRequest("GET", server.base() + "/api/commands").status, 200);
    int pings = 0;
    for (int i = 0; i < 20 && pings < 3; ++i)
        pings += manager.next(2s) == "WATCHDOG=1" ? 1 : 0;
    EXPECT_EQ(pings, 3) << "no pings at half of 400 ms";
    server.signal(SIGTERM);
    std::string last;
    for (int i = 0; i < 50 && last != "STOPPING=1"; ++i)
        last = manager.next(2s);
    EXPECT_EQ(last, "STOPPING=1");
    EXPECT_EQ(server.finish().status, 0);
}
