// mibbet-serve as systemd's service manager meets it (Type=notify): READY=1
// once it listens, WATCHDOG=1 from its loop at half the watchdog's
// interval, STOPPING=1 on its way out. The manager's socket is the test's.

#include "capture.h"
#include "http_client.h"
#include "lircd_exchange.h"
#include "notify_socket.h"
#include "serve_process.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;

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
    EXPECT_EQ(manager.until("READY=1"), "READY=1");
    EXPECT_EQ(manager.until("STATUS=idle"), "STATUS=idle");
    auto sent = std::async(std::launch::async, [&] { return postJson(server.base() + "/api/send", R"({"command": "dance"})"); });
    EXPECT_EQ(manager.until("STATUS=sending dance for HTTP 127.0.0.1"), "STATUS=sending dance for HTTP 127.0.0.1");
    EXPECT_EQ(sent.get().status, 200);
    EXPECT_EQ(manager.until("STATUS=idle"), "STATUS=idle");
    // A second one, stopped in the middle: the stop is said before its end.
    auto again = std::async(std::launch::async, [&] { return postJson(server.base() + "/api/send", R"({"command": "sing"})"); });
    ASSERT_TRUE(target.waitForBytes(144 + 12, 10s));
    server.signal(SIGTERM);
    EXPECT_EQ(manager.until("STOPPING=1"), "STOPPING=1");
    EXPECT_LT(target.bytes().size(), 2u * 144) << "STOPPING=1 came only once the transmission had ended";
    EXPECT_EQ(again.get().status, 200);
    EXPECT_EQ(server.finish().status, 0);
    EXPECT_EQ(target.bytes().size(), 2u * 144);
}

// Under load from every side (a transmission going out, clients of the page
// one after another, a daemon-socket client that pipelines requests), the
// loop still pings the watchdog inside sd-event's window: no step on it
// waits.
TEST(ServeSystemd, WatchdogPingsKeepTheirWindowUnderLoad)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.isOpen());
    const std::string socket = dir.file("lircd");
    constexpr auto watchdog = 1000ms;
    const std::unique_ptr<ServeProcess> started =
        startManaged(dir.file("notify"), {"--device", target.path(), "--delay", "50", "--lircd", socket},
                     std::to_string(std::chrono::microseconds(watchdog).count()).c_str());
    ServeProcess& server = *started;
    ASSERT_TRUE(server.isUp()) << server.printed();
    ASSERT_EQ(manager.until("READY=1"), "READY=1");

    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    load.emplace_back([&] {
        while (!done)
            postJson(server.base() + "/api/send", R"({"command": "dance"})");
    });
    for (int i = 0; i < 4; ++i)
        load.emplace_back([&] {
            while (!done)
                httpRequest("GET", server.base() + "/api/commands");
        });
    load.emplace_back([&] {
        const int fd = connectUnix(socket);
        if (fd < 0)
            return;
        std::string batch;
        for (int i = 0; i < 32; ++i)
            batch += "VERSION\n";
        while (!done)
            lircdExchange(fd, batch, 5s);
        close(fd);
    });

    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> pings;
    const Clock::time_point end = Clock::now() + 6s;
    while (Clock::now() < end) {
        const std::string message = manager.next(2 * watchdog);
        if (message.empty())
            break;
        if (message == "WATCHDOG=1")
            pings.push_back(Clock::now());
    }
    done = true;
    for (std::thread& thread : load)
        thread.join();
    ASSERT_GE(pings.size(), 6u) << "too few pings under load";
    std::chrono::milliseconds longest{0};
    for (std::size_t i = 1; i < pings.size(); ++i)
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(pings[i] - pings[i - 1]));
    std::printf("longest gap between pings under load: %lld ms of a %lld ms watchdog\n",
                static_cast<long long>(longest.count()), static_cast<long long>(watchdog.count()));
    EXPECT_LT(longest, watchdog * 3 / 4 + 100ms) << "a ping came late";
    EXPECT_GT(target.bytes().size(), 0u);
    EXPECT_EQ(server.stop().status, 0);
}
