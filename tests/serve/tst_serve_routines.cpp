// Routines through the server: run, stop, the queue around a routine, and
// reading the file again on SIGHUP.

#include "ir/frames.h"

#include "frame_bytes.h"

#include "capture.h"
#include "hostile_targets.h"
#include "http_client.h"
#include "serve_process.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// With the fixture's delay of 40, hop has three steps but four transmissions' worth of traffic and
// waiting: dance, a pause, sing twice. The 600s pause in nap is far longer than the 10s limits in
// the tests, so a nap that ends in time was stopped and did not run out.
constexpr const char* kRoutines = "[routines]\n"
                                  "hop = [\"dance\", \"pause 300ms\", \"sing x2\"]\n"
                                  "nap = [\"sleep\", \"pause 600s\", \"name\"]\n";

// GoogleTest builds a new fixture for each TEST_F, so a file rewritten or a routine stopped in one
// test does not reach the next.
class ServeRoutines : public testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests may use server without a
    // null check.
    void SetUp() override
    {
        ASSERT_TRUE(target.isOpen());
        ASSERT_TRUE(writeFile(dir.file("r.toml"), kRoutines));
        server = std::make_unique<ServeProcess>(
            std::vector<std::string>{"--device", target.path(), "--delay", "40", "--routines", dir.file("r.toml")});
        ASSERT_TRUE(server->isUp()) << server->printed();
    }
    std::string url(const std::string& path) const { return server->base() + path; }
    std::future<HttpReply> post(const std::string& path, const std::string& body)
    {
        // The path and body are copied because the thread can outlive the caller's temporaries.
        // The future of std::async blocks in its destructor until the reply is in, so a local one
        // cannot outlast the fixture behind this.
        return std::async(std::launch::async, [this, path, body] { return postJson(url(path), body); });
    }
    // Parsing with exceptions off turns a malformed body into a discarded value, which then fails
    // a check such as is_array().
    json answer(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

    VirtualSerial target;
    ScratchDir dir;
    // Declared last and so destroyed first, while the device and the directory it was started with
    // still exist.
    std::unique_ptr<ServeProcess> server;
};

} // namespace

TEST_F(ServeRoutines, ListsEachRoutineWithItsStepsAndLength)
{
    const json list = answer(httpRequest("GET", url("/api/routines")));
    ASSERT_TRUE(list.is_array()) << list;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "hop");
    // One transmission takes 12 delays: 12 x 40 ms = 480 ms. So dance 480, pause 300 and sing
    // twice 960 make 1740 ms.
    EXPECT_EQ(list[0]["ms"], 480 + 300 + 2 * 480);
    // A repeat stays one entry with times 2, and a null delay means the step sets none of its own.
    EXPECT_EQ(list[0]["steps"], json::parse(R"([{"code": 9, "name": "dance", "times": 1, "delay": null},
                                                {"pause_ms": 300.0},
                                                {"code": 6, "name": "sing", "times": 2, "delay": null}])"));
}

TEST_F(ServeRoutines, RunAnswersOnceTheRoutineIsDoneAndUnknownIs422)
{
    const HttpReply ran = postJson(url("/api/run"), R"({"routine": "hop", "delay": 50})");
    ASSERT_EQ(ran.status, 200) << ran.body;
    EXPECT_EQ(answer(ran)["routine"], "hop");
    EXPECT_EQ(answer(ran)["steps"], 3);
    // The request's delay of 50 replaces the server's 40: 12 x 50 = 600 ms for each of three
    // transmissions, plus the 300 ms pause, which does not scale, gives 2100 ms.
    EXPECT_NEAR(answer(ran)["ms"].get<double>(), 3 * 600 + 300, 50);
    ASSERT_TRUE(target.waitForBytes(3 * 144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9, 6, 6}));
    // In turn: an unknown name, a name of the wrong type, an unexpected key and no routine at all.
    for (const char* body : {R"({"routine": "jump"})", R"({"routine": 3})", R"({"routine": "hop", "extra": 1})", R"({})"}) {
        const HttpReply refused = postJson(url("/api/run"), body);
        EXPECT_EQ(refused.status, 422) << body << ": " << refused.body;
    }
    // With the routine over, there is nothing to stop.
    EXPECT_EQ(httpRequest("POST", url("/api/stop")).status, 409);
}

TEST_F(ServeRoutines, StopEndsThePauseAtOnceAndItsClientHears409)
{
    std::future<HttpReply> nap = post("/api/run", R"({"routine": "nap", "id": "nap-1"})");
    // 144 bytes are one whole transmission, so the first step is out and the pause comes next.
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    // In its pause the queue says so, with the step.
    json where;
    // The state changes a little after the last byte arrives, so it is polled, with a deadline
    // that turns a hang into a failure.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(20ms);
        where = answer(httpRequest("GET", url("/api/queue?id=nap-1")));
    } while (where["state"] != "pausing" && std::chrono::steady_clock::now() < giveUp);
    EXPECT_EQ(where, json::parse(R"({"state": "pausing", "step": 2, "steps": 3})"));
    const HttpReply stopped = httpRequest("POST", url("/api/stop"), {"Content-Type: application/json"}, "{}");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(answer(stopped)["routine"], "nap");
    ASSERT_EQ(nap.wait_for(10s), std::future_status::ready) << "the pause went on";
    const HttpReply reply = nap.get();
    EXPECT_EQ(reply.status, 409);
    // The interrupted pause does not count as done: sleep is the 1 of 3.
    EXPECT_EQ(answer(reply), json::parse(R"({"ok": false, "stopped": true, "error": "stopped after 1 of 3 steps"})"));
    // Leaves time for the step after the pause to show up, had the stop merely skipped ahead to
    // it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(target.bytes(), transmissionBytes({0}));
}

// A stop while the routine waits for a device another program holds ends
// it as stopped, with nothing sent: the person asked for it, the device
// did not fail.
TEST_F(ServeRoutines, AStopWhileWaitingForABusyDeviceIsAStopNotAFailure)
{
    // Taken before the routine is posted, so that its first step finds the device already held.
    HeldLock other(target.path());
    ASSERT_TRUE(other.isHeld());
    std::future<HttpReply> nap = post("/api/run", R"({"routine": "nap", "id": "nap-2"})");
    json where;
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(20ms);
        where = answer(httpRequest("GET", url("/api/queue?id=nap-2")));
    } while (where["state"] != "sending" && std::chrono::steady_clock::now() < giveUp);
    // The queue reports sending even while the step still waits for the device and no byte has
    // gone out.
    ASSERT_EQ(where["state"], "sending") << where;
    const HttpReply stopped = httpRequest("POST", url("/api/stop"), {"Content-Type: application/json"}, "{}");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_EQ(nap.wait_for(10s), std::future_status::ready) << "the wait for the device went on";
    const HttpReply reply = nap.get();
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_EQ(answer(reply)["stopped"], true) << reply.body;
    // Freeing the device gives a routine that was still waiting its chance to write, which makes
    // the empty check below meaningful.
    other.release();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(target.bytes().empty());
}

TEST_F(ServeRoutines, NothingFromAnotherClientRunsInsideARoutine)
{
    std::future<HttpReply> hop = post("/api/run", R"({"routine": "hop"})");
    // The first 12 of 144 bytes prove that hop has begun, so both later sends must queue behind
    // it.
    ASSERT_TRUE(target.waitForBytes(12, 10s));
    // During its pause, two other clients send.
    std::future<HttpReply> party = post("/api/send", R"({"command": "party"})");
    // Puts party in the queue ahead of sneeze; the byte order checked at the end depends on it.
    std::this_thread::sleep_for(50ms);
    std::future<HttpReply> sneeze = post("/api/send", R"({"command": "sneeze"})");
    EXPECT_EQ(hop.get().status, 200);
    EXPECT_EQ(party.get().status, 200);
    EXPECT_EQ(sneeze.get().status, 200);
    ASSERT_TRUE(target.waitForBytes(5 * 144, 2s));
    // Codes 9, 6, 6 are hop unbroken, then 5 for party and 14 for sneeze in order of arrival.
    EXPECT_EQ(target.bytes(), transmissionBytes({9, 6, 6, 5, 14}));
}

TEST_F(ServeRoutines, SighupReadsTheFileAgainAndKeepsTheOldOnesWhenItIsBad)
{
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nfresh = [\"sneeze\"]\n"));
    server->signal(SIGHUP);
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    json list;
    do {
        std::this_thread::sleep_for(20ms);
        // The list from the start has two routines, so a single one named fresh shows that the
        // reload has happened.
        list = answer(httpRequest("GET", url("/api/routines")));
    } while (!(list.size() == 1 && list[0]["name"] == "fresh") && std::chrono::steady_clock::now() < giveUp);
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(postJson(url("/api/run"), R"({"routine": "fresh"})").status, 200);

    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nfresh = [\"sneeze\", \"pause 2\"]\n"));
    // No polling is needed: fresh exists before and after this signal, so the run below succeeds
    // whichever is handled first.
    server->signal(SIGHUP);
    // The bad file is refused and said so (below, in the log); the routines
    // stay as they were.
    EXPECT_EQ(postJson(url("/api/run"), R"({"routine": "fresh"})").status, 200);
    // The log is searched after the server has ended, when its error output is complete.
    const ProgramRun run = server->stop();
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("SIGHUP: read " + dir.file("r.toml") + " again: 1 routine"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("SIGHUP: " + dir.file("r.toml") + ":2:20: expected a pause"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("keeping the routines as they were"), std::string::npos) << run.err;
}

TEST(ServeRoutineFile, ABadFileIsExit2BeforeItListens)
{
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nx = [\"dance\", \"x\"]\n"));
    RunOptions options;
    // A server that accepted the file would keep running, so the limit ends the test in that case.
    options.limit = 10s;
    options.emulator = MIBBET_EMULATOR;
    const ProgramRun r = runProgram(MIBBET_SERVE, {"--listen", "127.0.0.1:0", "--routines", dir.file("r.toml")}, options);
    EXPECT_EQ(r.status, 2);
    // Column 15 is the opening quote of the step "x", the reference that closes the loop, not the
    // routine's own name at column 1.
    EXPECT_EQ(r.err, "mibbet-serve: " + dir.file("r.toml") + ":2:15: the routines name each other in a loop: x -> x\n");
    EXPECT_TRUE(r.out.empty());
}
