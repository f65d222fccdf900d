// mibbet-serve's API, every row of it, against a pseudo-terminal target:
// what the client gets, and what goes out on the line.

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

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// An error answer: JSON with ok false and a reason.
void expectError(const HttpReply& reply, long status)
{
    EXPECT_EQ(reply.status, status) << reply.body;
    // Header names are looked up in lower case.
    EXPECT_EQ(reply.headers.at("content-type"), "application/json");
    // With exceptions off, a body that is not JSON parses to a discarded value, which is not an
    // object. The next check then fails and shows the body, where a throw would hide it.
    const json body = json::parse(reply.body, nullptr, false);
    // A fatal failure here leaves only this helper. The calling test goes on with its own checks.
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_EQ(body["ok"], false);
    EXPECT_TRUE(body["error"].is_string() && !body["error"].get<std::string>().empty()) << reply.body;
}

class Serve : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test's body from running, so the tests can use target
        // and server without checking them again.
        ASSERT_TRUE(target.isOpen());
        server = std::make_unique<ServeProcess>(std::vector<std::string>{"--device", target.path(), "--delay", "40"});
        ASSERT_TRUE(server->isUp()) << server->printed();
    }
    std::string url(const std::string& path) const { return server->base() + path; }

    // Declared before the server, so destroyed after it: the server is stopped while its device
    // still exists. The tests that declare both as locals keep the same order.
    VirtualSerial target;
    std::unique_ptr<ServeProcess> server;
};

} // namespace

TEST_F(Serve, CommandsListsAllSixteenWithTheirNames)
{
    const HttpReply reply = httpRequest("GET", url("/api/commands"));
    ASSERT_EQ(reply.status, 200);
    const json list = json::parse(reply.body);
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list[0], (json{{"code", 0}, {"name", "sleep"}}));
    // A code without a name is listed with null, not left out, so a place in the list is also the
    // code.
    EXPECT_EQ(list[1], (json{{"code", 1}, {"name", nullptr}}));
    EXPECT_EQ(list[14], (json{{"code", 14}, {"name", "sneeze"}}));
}

TEST_F(Serve, SendByNameOrCodeAnswersWhenTheFramesAreOut)
{
    const HttpReply byName = postJson(url("/api/send"), R"({"command": "dance"})");
    ASSERT_EQ(byName.status, 200) << byName.body;
    const json answer = json::parse(byName.body);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["code"], 9);
    EXPECT_EQ(answer["name"], "dance");
    EXPECT_EQ(answer["frames"], 12);
    // Twelve frames, each followed by a pause of 40 ms, make at least 480 ms. The answer comes
    // after the frames, so its time covers the whole transmission.
    EXPECT_GE(answer["ms"].get<int>(), 12 * 40);
    // A transmission is 12 frames of 12 bytes, 144 in all. The wait is needed because the answer
    // can arrive before the reading side has taken in the last frame.
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));

    // The comparison below is with the whole content of target, so the first command's bytes have
    // to go.
    target.clear();
    const HttpReply byCode = postJson(url("/api/send"), R"({"command": 3, "delay": 60})");
    ASSERT_EQ(byCode.status, 200) << byCode.body;
    EXPECT_EQ(json::parse(byCode.body)["name"], nullptr);
    // The request's own delay wins over the server's 40 ms: 12 pauses of 60 ms are at least 720
    // ms, where the server's would give about 480.
    EXPECT_GE(json::parse(byCode.body)["ms"].get<int>(), 12 * 60);
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({3}));

    // JSON with a charset parameter is JSON.
    target.clear();
    const HttpReply charset = httpRequest("POST", url("/api/send"), {"Content-Type: application/json; charset=utf-8"},
                                          R"({"command": "SING"})");
    EXPECT_EQ(charset.status, 200) << charset.body;
}

// One refused request and the status it must get. The rows differ from a good request in one point
// where they can, so that the status tells which check refused it.
struct BadRequest {
    // Also the last part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    const char* contentType; // nullptr: no header
    std::string body;
    long status;
};

// GoogleTest finds this by its name and the argument's type, and prints the row's name in its
// messages instead of the bytes of the struct.
void PrintTo(const BadRequest& c, std::ostream* os)
{
    *os << c.name;
}

// Takes SetUp from Serve, so each row runs against a new server and an empty target.
class ServeRefuses : public Serve, public testing::WithParamInterface<BadRequest> {};

TEST_P(ServeRefuses, WithItsStatusAJsonReasonAndNothingSent)
{
    const BadRequest& c = GetParam();
    std::vector<std::string> headers;
    // A null type adds no header to the list.
    if (c.contentType != nullptr)
        headers.push_back(std::string("Content-Type: ") + c.contentType);
    const HttpReply reply = httpRequest("POST", url("/api/send"), headers, c.body);
    expectError(reply, c.status);
    // Frames sent by mistake would take a moment to arrive. Without the pause the check for an
    // empty target could pass too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(target.bytes().empty());
}

// What is not a JSON object gets 400, a body that is too long 413, a missing or other content type
// 415, and an object with wrong content 422. The numbers sit just outside the ranges: codes run
// from 0 to 15, so -1 and 16 fail, and delays from 40 to 300, so 39 and 301 fail. The long body
// also has an unknown key, which alone would be 422: its size is judged first. The two rows with
// 415 carry a good command, so only the type can be the reason.
INSTANTIATE_TEST_SUITE_P(
    Rows, ServeRefuses,
    testing::Values(BadRequest{"UnknownCommand", "application/json", R"({"command": "jump"})", 422},
                    BadRequest{"MissingCommand", "application/json", R"({"delay": 70})", 422},
                    BadRequest{"CodeTooHigh", "application/json", R"({"command": 16})", 422},
                    BadRequest{"CodeNegative", "application/json", R"({"command": -1})", 422},
                    BadRequest{"CodeNotWhole", "application/json", R"({"command": 9.5})", 422},
                    BadRequest{"CodeAsDigitString", "application/json", R"({"command": "9"})", 422},
                    BadRequest{"CommandBoolean", "application/json", R"({"command": true})", 422},
                    BadRequest{"DelayTooShort", "application/json", R"({"command": 9, "delay": 39})", 422},
                    BadRequest{"DelayTooLong", "application/json", R"({"command": 9, "delay": 301})", 422},
                    BadRequest{"DelayAsString", "application/json", R"({"command": 9, "delay": "70"})", 422},
                    BadRequest{"DelayNotWhole", "application/json", R"({"command": 9, "delay": 70.5})", 422},
                    BadRequest{"OtherKey", "application/json", R"({"command": 9, "device": "/dev/sda"})", 422},
                    BadRequest{"IdNotAString", "application/json", R"({"command": 9, "id": 7})", 422},
                    BadRequest{"IdWithOtherCharacters", "application/json", R"({"command": 9, "id": "a b"})", 422},
                    BadRequest{"IdTooLong", "application/json", R"({"command": 9, "id": ")" + std::string(65, 'a') + "\"}",
                               422},
                    BadRequest{"NotJson", "application/json", "dance", 400},
                    BadRequest{"CutJson", "application/json", R"({"command": )", 400},
                    BadRequest{"JsonButNotAnObject", "application/json", R"(["dance"])", 400},
                    BadRequest{"BodyOverOneKiB", "application/json",
                               R"({"command": "dance", "pad": ")" + std::string(2000, 'x') + "\"}", 413},
                    BadRequest{"NoContentType", nullptr, R"({"command": "dance"})", 415},
                    BadRequest{"TextPlain", "text/plain", R"({"command": "dance"})", 415}),
    [](const testing::TestParamInfo<BadRequest>& p) { return p.param.name; });

TEST_F(Serve, WrongMethodIs405WithAllowAndUnknownPathIs404)
{
    // A path that exists answers a wrong method with the one it takes in Allow. Any other path is
    // 404, under /api or not.
    const HttpReply getSend = httpRequest("GET", url("/api/send"));
    expectError(getSend, 405);
    EXPECT_EQ(getSend.headers.at("allow"), "POST");
    const HttpReply postCommands = httpRequest("POST", url("/api/commands"), {"Content-Type: application/json"}, "{}");
    expectError(postCommands, 405);
    EXPECT_EQ(postCommands.headers.at("allow"), "GET");
    expectError(httpRequest("GET", url("/api/nothing")), 404);
    expectError(httpRequest("GET", url("/etc/passwd")), 404);
}

TEST_F(Serve, ForeignOriginIs403AndTheOwnOriginPasses)
{
    const std::string body = R"({"command": "dance"})";
    // Another site, the opaque origin that browsers write as null, and the server's own host with
    // another port. The last shows that the port is part of the comparison.
    for (const char* origin : {"Origin: http://evil.example", "Origin: null", "Origin: http://127.0.0.1:1"}) {
        expectError(httpRequest("POST", url("/api/send"), {"Content-Type: application/json", origin}, body), 403);
        // Reading is refused as well, not just sending.
        expectError(httpRequest("GET", url("/api/commands"), {origin}), 403);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(target.bytes().empty());
    // The base address has the form of an Origin header, scheme, host and port without a slash at
    // the end, so it can be used as it is.
    const HttpReply own = httpRequest("POST", url("/api/send"), {"Content-Type: application/json", "Origin: " + server->base()}, body);
    EXPECT_EQ(own.status, 200) << own.body;
}

TEST_F(Serve, PageLoadsAsOneSelfContainedDocument)
{
    const HttpReply page = httpRequest("GET", url("/"));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("id=\"cmd-dance\""), std::string::npos);
    // No outside resources: nothing loaded from another address.
    EXPECT_EQ(page.body.find("http://"), std::string::npos);
    EXPECT_EQ(page.body.find("https://"), std::string::npos);
    // Stricter than the two checks above: a src attribute in double quotes is refused even if it
    // names this server.
    EXPECT_EQ(page.body.find("src=\""), std::string::npos);
}

TEST(ServeQueue, FullQueueIs429WithRetryAfterAndTheAcceptedAreSent)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    // At 100 ms a transmission takes 1.2 s. The four requests start within about 150 ms, so the
    // first is still going out when the last one comes: one sends, one fills the queue of one, and
    // two are refused.
    ServeProcess server({"--device", target.path(), "--delay", "100", "--queue", "1"});
    ASSERT_TRUE(server.isUp());
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 4; ++i) {
        // The lambda uses server by reference. That holds because replies is declared after
        // server: its futures are destroyed first, and the destructor of a future from std::async
        // waits for its thread.
        replies.push_back(std::async(std::launch::async, [&] { return postJson(server.base() + "/api/send", R"({"command": 5})"); }));
        std::this_thread::sleep_for(50ms); // in this order
    }
    int sent = 0;
    for (auto& reply : replies) {
        // Blocks until that request has its answer, so after the loop both accepted commands have
        // been sent.
        const HttpReply r = reply.get();
        if (r.status == 200) {
            ++sent;
        } else {
            expectError(r, 429);
            EXPECT_GE(std::stoi(r.headers.at("retry-after")), 1);
        }
    }
    EXPECT_EQ(sent, 2); // the one sending and the one waiting
    ASSERT_TRUE(target.waitForBytes(288, 3s));
    // Time for a third transmission to show itself, if a refused command had been sent after all.
    // 288 bytes are two transmissions of 144.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(target.bytes().size(), 288u);
}

TEST(ServeFailure, FailedTransmissionIs502WithTheSendersReason)
{
    // /dev/full can be opened, but every write to it fails with "No space left on device". So the
    // first frame already fails, and the reason says 0 of 12.
    ServeProcess server({"--device", "/dev/full", "--delay", "40"});
    ASSERT_TRUE(server.isUp());
    const HttpReply reply = postJson(server.base() + "/api/send", R"({"command": "dance"})");
    expectError(reply, 502);
    EXPECT_EQ(json::parse(reply.body)["error"], "/dev/full: write failed after 0 of 12 frames: No space left on device");
    // The log says why too, not the status alone.
    const ProgramRun run = server.stop();
    // The log line is checked in two pieces because the milliseconds between them differ from run
    // to run.
    EXPECT_NE(run.err.find("POST /api/send 502 "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" ms: /dev/full: write failed after 0 of 12 frames: No space left on device"), std::string::npos)
        << run.err;
}

TEST(ServeFailure, DeviceBusyPastTheWaitIs503)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    // Held from before the server starts until the test ends. The server still comes up, so a busy
    // device does not stop it from starting; only the send fails, once its wait is over.
    HeldLock other(target.path());
    ASSERT_TRUE(other.isHeld());
    ServeProcess server({"--device", target.path(), "--delay", "40"});
    ASSERT_TRUE(server.isUp());
    const HttpReply reply = postJson(server.base() + "/api/send", R"({"command": "dance"})");
    expectError(reply, 503);
    EXPECT_NE(json::parse(reply.body)["error"].get<std::string>().find("device is busy"), std::string::npos);
}

TEST(ServeToken, EveryApiRequestNeedsTheTokenThePageDoesNot)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    const std::string tokenFile = dir.file("token");
    // The spaces and the newline around the token are not part of it: the requests below send it
    // bare and are accepted.
    ASSERT_TRUE(writeFile(tokenFile, "  s3cret-Token_4242\n"));
    ServeProcess server({"--device", target.path(), "--delay", "40", "--token-file", tokenFile});
    ASSERT_TRUE(server.isUp());
    // Not on a terminal (a log, the journal): the address, and where the
    // token is, but never the token itself.
    EXPECT_EQ(server.printed(), server.base() + "/ (add #token= and the token in " + tokenFile + " to open it)");

    const std::string send = server.base() + "/api/send";
    const std::string body = R"({"command": "dance"})";
    // Near misses as well as plain errors: no header, another token, one character short, one too
    // many, the last one changed, another scheme, and no space after the scheme. Each is tried on
    // sending and on reading.
    for (const std::vector<std::string>& headers : std::vector<std::vector<std::string>>{
             {}, {"Authorization: Bearer wrong"}, {"Authorization: Bearer s3cret-Token_424"},
             {"Authorization: Bearer s3cret-Token_4242x"}, {"Authorization: Bearer s3cret-Token_4243"},
             {"Authorization: Basic s3cret-Token_4242"}, {"Authorization: Bearers3cret-Token_4242"}}) {
        std::vector<std::string> all = headers;
        all.push_back("Content-Type: application/json");
        const HttpReply refused = httpRequest("POST", send, all, body);
        expectError(refused, 401);
        EXPECT_EQ(refused.headers.at("www-authenticate"), "Bearer");
        expectError(httpRequest("GET", server.base() + "/api/commands", headers), 401);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(target.bytes().empty());

    EXPECT_EQ(httpRequest("GET", server.base() + "/").status, 200);
    EXPECT_EQ(postJson(send, body, "s3cret-Token_4242").status, 200);
    // The scheme's name is case-insensitive.
    EXPECT_EQ(httpRequest("GET", server.base() + "/api/commands", {"Authorization: bearer s3cret-Token_4242"}).status, 200);
    EXPECT_EQ(httpRequest("GET", server.base() + "/api/commands", {"Authorization: BEARER s3cret-Token_4242"}).status, 200);
    const ProgramRun run = server.stop();
    EXPECT_EQ(run.status, 0);
    // Several of the refused headers hold this text too, so the check covers what clients tried as
    // well as the real token.
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << "the token reached the log";
    EXPECT_NE(run.err.find("POST /api/send 401"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("POST /api/send 200"), std::string::npos) << run.err;
}

TEST(ServeStart, NonLoopbackWithoutTokenIsRefusedWithHowToMakeOne)
{
    RunOptions options;
    options.limit = 10s;
    options.emulator = MIBBET_EMULATOR;
    // runProgram gives back a finished run. A server that wrongly began to listen would not end by
    // itself and would meet the limit of 10 s.
    const ProgramRun r = runProgram(MIBBET_SERVE, {"--listen", "0.0.0.0:0"}, options);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("without a token"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--token-file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/dev/urandom"), std::string::npos) << r.err;
    // Unusable arguments end with the same status 2 as the missing token. 99999 is above the
    // highest port, 65535, and 20 is below the shortest delay, 40.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--listen", "nowhere"}, {"--listen", "127.0.0.1:99999"}, {"--queue", "0"}, {"--delay", "20"},
             {"--token"}, {"--token-file", "/nonexistent/token"}}) {
        const ProgramRun bad = runProgram(MIBBET_SERVE, args, options);
        EXPECT_EQ(bad.status, 2) << args[0] << ": " << bad.err;
    }
}

TEST(ServeStop, SigtermFinishesTheSendInProgressAndAnswersTheWaiting503)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path(), "--delay", "300"});
    ASSERT_TRUE(server.isUp());
    // The code is captured by value because post returns while the thread may not have read it
    // yet. The server outlives the futures, so a reference to it is enough.
    const auto post = [&server](int code) {
        return std::async(std::launch::async, [&server, code] {
            return postJson(server.base() + "/api/send", "{\"command\": " + std::to_string(code) + "}");
        });
    };
    std::future<HttpReply> first = post(9);
    // The first is on the line (a 3.6 s transmission) before the others come.
    ASSERT_TRUE(target.waitForBytes(12, 10s));
    std::future<HttpReply> second = post(6);
    std::future<HttpReply> third = post(0);
    // Gives the other two requests time to be queued before the signal. About 3 s of the first
    // transmission are still left then.
    std::this_thread::sleep_for(500ms);
    server.signal(SIGTERM);
    EXPECT_EQ(first.get().status, 200);
    expectError(second.get(), 503);
    expectError(third.get(), 503);
    // The signal has been sent already, so this only waits for the end; stop() would send a second
    // one.
    const ProgramRun run = server.finish();
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    // The reading side may still be taking the last frame in.
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    // Bytes of the two commands answered with 503 would show up in this time and spoil the
    // comparison.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));
}

TEST(ServeClient, CommandIsSentEvenWhenItsClientGoesAway)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path(), "--delay", "40"});
    ASSERT_TRUE(server.isUp());
    // The client gives up after 100 ms, while the transmission needs at least 480 ms, so it leaves
    // with the send under way.
    const HttpReply gaveUp = postJson(server.base() + "/api/send", R"({"command": "sneeze"})", {}, 100ms);
    EXPECT_EQ(gaveUp.status, 0); // no answer before it left
    ASSERT_TRUE(target.waitForBytes(144, 3s));
    EXPECT_EQ(target.bytes(), transmissionBytes({14}));
}

TEST(ServeQueue, ACommandsIdTellsWhetherItWaitsOrGoesOut)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path(), "--delay", "100"});
    ASSERT_TRUE(server.isUp());
    const auto where = [&](const std::string& id) {
        return json::parse(httpRequest("GET", server.base() + "/api/queue?id=" + id).body);
    };
    // An id the server does not know is an ordinary answer with a state, not an error.
    EXPECT_EQ(where("nobody"), (json{{"state", "unknown"}}));
    auto first = std::async(std::launch::async, [&] {
        return postJson(server.base() + "/api/send", R"({"command": 1, "id": "first"})");
    });
    // The first frame on the line shows that the first command is being sent, so the second,
    // posted after this, has to wait.
    ASSERT_TRUE(target.waitForBytes(12, 10s));
    auto second = std::async(std::launch::async, [&] {
        return postJson(server.base() + "/api/send", R"({"command": 2, "id": "second-one"})");
    });
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    // The second request is posted from another thread and may not have arrived yet. The deadline
    // of 5 s lets a lost request fail the checks below instead of looping without end.
    while (where("second-one")["state"] == "unknown" && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(10ms);
    // Both states must be read while the first transmission lasts, 1.2 s at this delay.
    EXPECT_EQ(where("first"), (json{{"state", "sending"}}));
    // The command being sent counts as ahead, so the next in line has 1, not 0.
    EXPECT_EQ(where("second-one"), (json{{"state", "waiting"}, {"ahead", 1}}));
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    // Once a command is done its id is forgotten, and the answer is the same as for one never
    // sent.
    EXPECT_EQ(where("first"), (json{{"state", "unknown"}}));
}
