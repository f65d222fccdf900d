// mibbet-serve as systemd's service manager meets it (Type=notify): READY=1
// once it listens, WATCHDOG=1 from its loop at half the watchdog's
// interval, STOPPING=1 on its way out. The manager's socket is the test's.

#include "capture.h"
#include "http_client.h"
#include "serve_process.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The server started as the service manager starts it, telling it on the
// socket at notify (and asked for watchdog pings at watchdogUsec, when
// given). The variables are the server's alone: the test's only while it
// starts.
std::unique_ptr<ServeProcess> startManaged(const std::string& notify, std::vector<std::string> args,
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

} // namespace

TEST(ServeSystemd, ReadyOnceItListensThenWatchdogPingsThenStopping)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.isOpen());
    const std::unique_ptr<ServeProcess> started = startManaged(dir.file("notify"), {"--device", target.path()}, "400000");
    ServeProcess& server = *started;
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

// A LAN address that is not up yet at the start (the network comes later
// at boot) is listened on all the same, and served once it appears: here
// in a network namespace of the test's own, the address added to its
// loopback after the server started.
TEST(ServeStart, AnAddressThatComesLaterIsServedOnceItIsThere)
{
    ASSERT_EQ(geteuid(), 0u) << "a network namespace of the test's own needs root";
    ASSERT_EQ(access("/usr/bin/unshare", X_OK), 0) << "unshare (util-linux) is not installed";
    ASSERT_TRUE(access("/usr/sbin/ip", X_OK) == 0 || access("/sbin/ip", X_OK) == 0) << "ip (iproute2) is not installed";
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    const std::string token = dir.file("token");
    ASSERT_TRUE(writeFile(token, "0123456789abcdef0123\n"));
    ASSERT_EQ(chmod(token.c_str(), 0600), 0);
    const std::string script = R"sh(
ip link set lo up
$4 "$0" --listen 192.0.2.10:8470 --token-file "$2" --device "$1" >"$3/out" 2>"$3/err" &
pid=$!
for _ in $(seq 400); do [ -s "$3/out" ] && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$pid" 2>/dev/null || { echo "it ended: $(cat "$3/err")"; exit 1; }
ip addr add 192.0.2.10/32 dev lo
exec 3<>/dev/tcp/192.0.2.10/8470 || exit 1
printf 'GET /api/commands HTTP/1.0\r\nHost: 192.0.2.10:8470\r\nAuthorization: Bearer %s\r\n\r\n' "$(cat "$2")" >&3
timeout 10 head -n 1 <&3
kill "$pid"
wait "$pid"
echo "status $?"
)sh";
    RunOptions options;
    options.limit = 60s;
    const ProgramRun run = runProgram("/usr/bin/unshare", {"-n", "/bin/bash", "-c", script, MIBBET_SERVE, target.path(),
                                                           token, dir.path(), MIBBET_EMULATOR},
                                      options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out.rfind("HTTP/1.", 0), 0u) << run.out << run.err;
    EXPECT_NE(run.out.find(" 200 OK\r\n"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("\nstatus 0\n"), std::string::npos) << run.out << run.err;
}

// A broker's name whose resolver never answers (at boot, before the
// network) is looked up off the loop: the server starts, and its page
// answers, meanwhile. Here in a namespace of the test's own whose only
// name server takes every question and answers none.
TEST(ServeStart, ABrokersNameThatDoesNotResolveHoldsNothingUp)
{
    ASSERT_EQ(geteuid(), 0u) << "a network and mount namespace of the test's own needs root";
    ASSERT_EQ(access("/usr/bin/unshare", X_OK), 0) << "unshare (util-linux) is not installed";
    ASSERT_EQ(access("/usr/bin/socat", X_OK), 0) << "socat is not installed";
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("resolv.conf"), "nameserver 192.0.2.53\noptions timeout:10 attempts:3\n"));
    const std::string script = R"sh(
ip link set lo up
ip addr add 192.0.2.53/32 dev lo
mount --bind "$3/resolv.conf" /etc/resolv.conf
socat -u UDP4-RECV:53,bind=192.0.2.53 OPEN:/dev/null &
dns=$!
$4 "$0" --listen 127.0.0.1:18470 --device "$1" --mqtt mqtt://broker.lan:1883 --mqtt-id nsnode >"$3/out" 2>"$3/err" &
pid=$!
# It starts, while the lookup goes on: the page's address is printed at once.
for _ in $(seq 80); do [ -s "$3/out" ] && break; sleep 0.05; done
[ -s "$3/out" ] || echo "no start while the name was looked up"
exec 3<>/dev/tcp/127.0.0.1/18470 || exit 1
printf 'GET /api/commands HTTP/1.0\r\nHost: 127.0.0.1:18470\r\n\r\n' >&3
timeout 2 head -n 1 <&3
kill "$pid"
wait "$pid"
echo "status $?"
kill "$dns"
)sh";
    RunOptions options;
    options.limit = 60s;
    const ProgramRun run = runProgram("/usr/bin/unshare", {"-n", "-m", "/bin/bash", "-c", script, MIBBET_SERVE, target.path(),
                                                           "", dir.path(), MIBBET_EMULATOR},
                                      options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out.find("no start"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" 200 OK\r\n"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("\nstatus 0\n"), std::string::npos) << run.out << run.err;
}

// The service manager hears what is being sent and for whom, then idle;
// and STOPPING=1 as soon as SIGTERM comes, while the transmission in
// progress still goes out whole.
TEST(ServeSystemd, StatusSaysWhatIsSentAndStoppingComesAtOnce)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.isOpen());
    const std::unique_ptr<ServeProcess> started =
        startManaged(dir.file("notify"), {"--device", target.path(), "--delay", "100"});
    ServeProcess& server = *started;
    ASSERT_TRUE(server.isUp());
    const auto until = [&](const std::string& wanted) {
        for (int i = 0; i < 20; ++i) {
            const std::string message = manager.next(5s);
            if (message == wanted || message.empty())
                return message;
        }
        return std::string();
    };
    EXPECT_EQ(until("READY=1"), "READY=1");
    EXPECT_EQ(until("STATUS=idle"), "STATUS=idle");
    auto sent = std::async(std::launch::async, [&] { return postJson(server.base() + "/api/send", R"({"command": "dance"})"); });
    EXPECT_EQ(until("STATUS=sending dance for HTTP 127.0.0.1"), "STATUS=sending dance for HTTP 127.0.0.1");
    EXPECT_EQ(sent.get().status, 200);
    EXPECT_EQ(until("STATUS=idle"), "STATUS=idle");
    // A second one, stopped in the middle: the stop is said before its end.
    auto again = std::async(std::launch::async, [&] { return postJson(server.base() + "/api/send", R"({"command": "sing"})"); });
    ASSERT_TRUE(target.waitForBytes(144 + 12, 10s));
    server.signal(SIGTERM);
    EXPECT_EQ(until("STOPPING=1"), "STOPPING=1");
    EXPECT_LT(target.bytes().size(), 2u * 144) << "STOPPING=1 came only once the transmission had ended";
    EXPECT_EQ(again.get().status, 200);
    EXPECT_EQ(server.finish().status, 0);
    EXPECT_EQ(target.bytes().size(), 2u * 144);
}
