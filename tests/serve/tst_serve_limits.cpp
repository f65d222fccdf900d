// Limits that hold whatever the front end: threads and connections under
// idle and trickling HTTP clients, the daemon socket's places and a
// process out of descriptors, a job that multiplies past what a routine
// may be, and Retry-After while a long routine runs.

#include "ir/frames.h"

#include "capture.h"
#include "http_client.h"
#include "lircd_exchange.h"
#include "proc_status.h"
#include "raw_http.h"
#include "serve_process.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string request(const std::string& head)
{
    return head + "\r\n\r\n";
}

} // namespace

// Idle connections cost no thread each, and trickling ones from six
// addresses (their most each) leave room for a seventh.
TEST(ServeLimits, IdleAndTricklingClientsHoldNoThreadAndLockNoAddressOut)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path()});
    ASSERT_TRUE(server.isUp());
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(std::make_unique<RawConnection>(server.port()));
    std::vector<std::unique_ptr<RawConnection>> trickle;
    for (int from = 2; from <= 7; ++from) {
        for (int i = 0; i < 64; ++i) {
            trickle.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0." + std::to_string(from)));
            trickle.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
    }
    // Every one of them taken in: each now a descriptor in the server.
    RawConnection seventh(server.port(), "127.0.0.8");
    ASSERT_TRUE(seventh.send(request("GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1")));
    EXPECT_EQ(statusOf(seventh.readAnswer(5s)), 200);
    const long threads = procStatusField(server.pid(), "Threads");
    EXPECT_GT(threads, 0);
    EXPECT_LE(threads, 12) << "a thread a connection?";
    EXPECT_EQ(server.stop().status, 0);
}

// A routine's bound holds for a job whatever multiplies it.
TEST(ServeLimits, AJobOfMoreStepsThanARoutineMayHaveIsRefused)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    std::string steps;
    for (int i = 0; i < 50; ++i)
        steps += std::string(i == 0 ? "" : ", ") + "\"pause 600s\", \"dance\"";
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nmax = [" + steps + "]\n"));
    const std::string socket = dir.file("lircd");
    ServeProcess server({"--device", target.path(), "--routines", dir.file("r.toml"), "--lircd", socket});
    ASSERT_TRUE(server.isUp());
    const int fd = connectUnix(socket);
    ASSERT_GE(fd, 0);
    // Once and twice more: three times its hundred steps.
    EXPECT_EQ(lircdExchange(fd, "SEND_ONCE mibbet max 2\n", 20s),
              "BEGIN\nSEND_ONCE mibbet max 2\nERROR\nDATA\n1\nthe routine max 3 times is 300 steps, more than a routine "
              "may have (100)\nEND\n");
    close(fd);
    EXPECT_FALSE(target.waitForBytes(1, 200ms));
    EXPECT_EQ(server.stop().status, 0);
}

// While a long routine runs, a refused client hears when a place really
// frees, not a second from now.
// With the running job under way, fills the one place beside it and asks
// once more: the refusal, and the waiting job's answer to come.
std::pair<HttpReply, std::future<HttpReply>> refusedBehind(ServeProcess& server)
{
    auto waiting = std::async(std::launch::async,
                              [&] { return postJson(server.base() + "/api/send", R"({"command": 9, "id": "w"})"); });
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (json::parse(httpRequest("GET", server.base() + "/api/queue?id=w").body)["state"] != "waiting"
           && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(20ms);
    return {postJson(server.base() + "/api/send", R"({"command": 9})"), std::move(waiting)};
}

int retryAfterOf(const HttpReply& reply)
{
    const auto found = reply.headers.find("retry-after");
    return found == reply.headers.end() ? -1 : std::atoi(found->second.c_str());
}

TEST(ServeLimits, RetryAfterSaysWhenTheRunningJobEnds)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nlong = [\"dance\", \"pause 600s\"]\n"));
    ServeProcess server({"--device", target.path(), "--delay", "40", "--routines", dir.file("r.toml"), "--queue", "1"});
    ASSERT_TRUE(server.isUp());
    auto running = std::async(std::launch::async, [&] { return postJson(server.base() + "/api/run", R"({"routine": "long"})"); });
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    auto [refused, waiting] = refusedBehind(server);
    ASSERT_EQ(refused.status, 429);
    const int after = retryAfterOf(refused);
    EXPECT_GT(after, 590) << "the routine has most of ten minutes still to go";
    EXPECT_LE(after, 601);
    EXPECT_EQ(httpRequest("POST", server.base() + "/api/stop").status, 200);
    EXPECT_EQ(running.get().status, 409);
    EXPECT_EQ(waiting.get().status, 200);
    EXPECT_EQ(server.stop().status, 0);
}

// While a button is held, a send is refused at once rather than left to
// wait for the hold's end: 409, with the hold's bound of two minutes,
// rounded up to whole seconds, as when a place comes at the latest; and
// the daemon socket's own words.
TEST(ServeLimits, WhileAButtonIsHeldASendIsRefusedAtOnce)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    const std::string socket = dir.file("lircd");
    ServeProcess server({"--device", target.path(), "--delay", "40", "--lircd", socket});
    ASSERT_TRUE(server.isUp());
    const int holder = connectUnix(socket);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(lircdExchange(holder, "SEND_START mibbet dance\n", 10s), "BEGIN\nSEND_START mibbet dance\nSUCCESS\nEND\n");
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    const HttpReply refused = postJson(server.base() + "/api/send", R"({"command": 9})");
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_NE(refused.body.find("a held button repeats on the port; stop it first"), std::string::npos) << refused.body;
    const int after = retryAfterOf(refused);
    EXPECT_GT(after, 100) << "the hold may go on for most of two minutes";
    EXPECT_LE(after, 120);
    const int other = connectUnix(socket);
    ASSERT_GE(other, 0);
    EXPECT_EQ(lircdExchange(other, "SEND_ONCE mibbet sing\n", 5s),
              "BEGIN\nSEND_ONCE mibbet sing\nERROR\nDATA\n1\nbusy: repeating\nEND\n");
    close(other);
    EXPECT_EQ(lircdExchange(holder, "SEND_STOP\n", 10s), "BEGIN\nSEND_STOP\nSUCCESS\nEND\n");
    close(holder);
    // Once the hold has ended, sends go out again.
    EXPECT_EQ(postJson(server.base() + "/api/send", R"({"command": "sing"})").status, 200);
    EXPECT_EQ(server.stop().status, 0);
}

// Every place of the daemon socket taken by an idle client: the one idle
// longest makes room, and irsend gets its answer.
TEST(ServeLimits, IdleDaemonSocketClientsCannotHoldEveryPlace)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    const std::string socket = dir.file("lircd");
    ServeProcess server({"--device", target.path(), "--delay", "40", "--lircd", socket});
    ASSERT_TRUE(server.isUp());
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        const int fd = connectUnix(socket);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    const int late = connectUnix(socket);
    ASSERT_GE(late, 0);
    EXPECT_EQ(lircdExchange(late, "SEND_ONCE mibbet dance\n", 20s), "BEGIN\nSEND_ONCE mibbet dance\nSUCCESS\nEND\n");
    close(late);
    // A client that leaves frees its place at once.
    for (const int fd : idle)
        close(fd);
    const int again = connectUnix(socket);
    ASSERT_GE(again, 0);
    EXPECT_EQ(lircdExchange(again, "VERSION\n", 20s).rfind("BEGIN\nVERSION\nSUCCESS\n", 0), 0u);
    close(again);
    EXPECT_EQ(server.stop().status, 0);
}

// Short of descriptors, idle clients of the daemon socket do not hold the
// last ones: HTTP is still served, the one idle longest makes room for a
// new client, and the server never spins on a socket it cannot take
// clients from.
TEST(ServeLimits, ShortOfDescriptorsTheIdlestMakesRoomWithoutSpinning)
{
    if (std::string(MIBBET_EMULATOR).size() > 0)
        GTEST_SKIP() << "the emulator needs descriptors of its own";
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    const std::string socket = dir.file("lircd");
    RunOptions options;
    options.limit = 60s;
    StartedProgram server("/usr/bin/prlimit", {"--nofile=24:24", MIBBET_SERVE, "--listen", "127.0.0.1:0", "--device",
                                               target.path(), "--lircd", socket},
                          options);
    const std::string page = server.readLine(20s).value_or("");
    ASSERT_EQ(page.rfind("http://127.0.0.1:", 0), 0u) << page;
    const std::string base = page.substr(0, page.find('/', 7));
    std::vector<int> clients;
    for (int i = 0; i < 30; ++i) {
        const int fd = connectUnix(socket, 100ms);
        if (fd >= 0)
            clients.push_back(fd);
    }
    const long before = cpuTicks(server.pid());
    std::this_thread::sleep_for(2s);
    const long used = cpuTicks(server.pid()) - before;
    const long perSecond = sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, perSecond / 2) << "the server spun: " << used << " ticks in 2 s";
    // Idle clients took their turns below the reserve: the top descriptors
    // stay free for the page and for what the libraries open.
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd"))
        ++open;
    EXPECT_LE(open, 24u - 7u) << "descriptors held by the server";
    // With all 30 still connected, the page is served, and a new client of
    // the socket too: the idlest left.
    EXPECT_EQ(httpRequest("GET", base + "/api/commands").status, 200);
    const int later = connectUnix(socket);
    ASSERT_GE(later, 0);
    EXPECT_EQ(lircdExchange(later, "VERSION\n", 20s).rfind("BEGIN\nVERSION\nSUCCESS\n", 0), 0u);
    close(later);
    char byte = 0;
    EXPECT_EQ(recv(clients.front(), &byte, 1, MSG_DONTWAIT), 0) << "the idlest client was not the one closed";
    for (const int fd : clients)
        close(fd);
    server.signal(SIGTERM);
    const ProgramRun run = server.finish();
    EXPECT_EQ(run.status, 0) << run.err;
}

// A client that pipelines a send and then a flood of requests, never
// reading a reply, costs the server a bounded amount: it is not read while
// its send runs, it is closed once it leaves a few KiB of answers unread,
// its requests are not all logged, and the others are served meanwhile.
TEST(ServeLimits, AClientThatFloodsRequestsAndReadsNoAnswerCostsBoundedMemory)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    const std::string socket = dir.file("lircd");
    ServeProcess server({"--device", target.path(), "--delay", "40", "--lircd", socket});
    ASSERT_TRUE(server.isUp()) << server.printed();
    ASSERT_TRUE(server.nextLine(20s));
    const long before = procStatusField(server.pid(), "VmRSS");
    const int flood = connectUnix(socket);
    ASSERT_GE(flood, 0);
    fcntl(flood, F_SETFL, fcntl(flood, F_GETFL) | O_NONBLOCK);
    std::string bytes = "SEND_ONCE mibbet dance 1\n";
    for (int i = 0; i < 4096; ++i)
        bytes += "VERSION\n";
    // As fast as the server takes it, until it takes nothing for 2 s (or
    // closes the client, or 64 MB went).
    long long sent = 0;
    auto progress = std::chrono::steady_clock::now();
    const auto giveUp = progress + 60s;
    for (std::size_t at = 0; sent < 64LL << 20;) {
        const auto now = std::chrono::steady_clock::now();
        if (now - progress > 2s || now > giveUp)
            break;
        pollfd p{flood, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::send(flood, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            break;
        sent += n;
        progress = std::chrono::steady_clock::now();
        at = (at + static_cast<std::size_t>(n)) % bytes.size();
    }
    EXPECT_LT(sent, 16LL << 20) << "the server read on while its answers went unread";
    EXPECT_TRUE(server.waitForLog("bytes of answers unread", 20s)) << "the client was not closed";
    // The others are served meanwhile, and the transmission went out whole.
    const int other = connectUnix(socket);
    ASSERT_GE(other, 0);
    EXPECT_EQ(lircdExchange(other, "VERSION\n", 10s).rfind("BEGIN\nVERSION\nSUCCESS\n", 0), 0u);
    close(other);
    EXPECT_TRUE(target.waitForBytes(2 * 12 * kIrFrameSize, 20s));
    EXPECT_TRUE(server.waitForLog("more requests in the last second, not logged", 10s));
    const long peak = procStatusField(server.pid(), "VmHWM");
    EXPECT_LT(peak - before, 16 * 1024) << "kB: the server grew from " << before << " to a peak of " << peak;
    close(flood);
    const ProgramRun run = server.stop();
    EXPECT_EQ(run.status, 0) << run.err;
    std::size_t logged = 0;
    for (std::size_t at = run.err.find("lircd VERSION"); at != std::string::npos; at = run.err.find("lircd VERSION", at + 1))
        ++logged;
    EXPECT_LT(logged, 1000u) << "every flooded request was logged";
    std::printf("flood: %lld bytes taken; VmRSS %ld kB before, VmHWM %ld kB; %zu request lines logged\n", sent, before,
                peak, logged);
}
