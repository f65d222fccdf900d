// mibbet-serve against clients that do not play fair: bytes that are not
// UTF-8, other sites' names, ambiguous framing, slow and idle sockets,
// signals, bad token files. The real process over a pseudo-terminal; each
// refusal also checks that nothing reached the line.

#include "ir/frames.h"

#include "frame_bytes.h"

#include "capture.h"
#include "http_client.h"
#include "raw_http.h"
#include "serve_process.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <future>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A JSON error answer whose text is valid UTF-8 (a strict parser takes it).
std::string errorText(const HttpReply& reply)
{
    const json body = json::parse(reply.body, nullptr, false);
    if (!body.is_object() || !body.contains("error") || !body["error"].is_string())
        return "<not a JSON error: " + reply.body + ">";
    return body["error"].get<std::string>();
}

std::string bodyOf(const std::string& answer)
{
    const std::size_t head = answer.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : answer.substr(head + 4);
}

std::string request(const std::string& head, const std::string& body = {})
{
    return head + "\r\n\r\n" + body;
}

RunOptions bounded()
{
    RunOptions options;
    options.limit = 10s;
    options.emulator = MIBBET_EMULATOR;
    return options;
}

class Hostile : public testing::Test {
protected:
    void start(std::vector<std::string> args)
    {
        ASSERT_TRUE(target.isOpen());
        args.insert(args.begin(), {"--device", target.path()});
        server = std::make_unique<ServeProcess>(args);
        ASSERT_TRUE(server->isUp()) << server->printed();
    }
    void SetUp() override { start({"--delay", "40"}); }
    std::string url(const std::string& path) const { return server->base() + path; }
    // Nothing went out on the line: what a refused request must leave.
    void expectLineQuiet()
    {
        EXPECT_FALSE(target.waitForBytes(1, 200ms)) << target.bytes().size() << " bytes reached the line";
    }

    VirtualSerial target;
    std::unique_ptr<ServeProcess> server;
};

class SlowTransmission : public Hostile {
protected:
    void SetUp() override { start({"--delay", "300"}); }
};

} // namespace

TEST_F(SlowTransmission, BytesThatAreNotUtf8AreAnsweredAndTheSendInProgressGoesOn)
{
    std::future<HttpReply> dance = std::async(std::launch::async, [&] { return postJson(url("/api/send"), R"({"command": "dance"})"); });
    ASSERT_TRUE(target.waitForBytes(12, 10s));
    for (const char* path : {"/%FF", "/%ED%A0%80", "/x%C3", "/%C0%AF", "/%F5%80%80%80"}) {
        const HttpReply reply = httpRequest("GET", url(path));
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(errorText(reply).rfind("no such page: /", 0), 0u) << path << ": " << reply.body;
    }
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.send(request("G\xFFT / HTTP/1.1\r\nHost: 127.0.0.1")));
    const std::string answer = raw.readAnswer(5s);
    EXPECT_EQ(statusOf(answer), 405) << answer;
    EXPECT_FALSE(json::parse(bodyOf(answer), nullptr, false).is_discarded()) << answer;

    const HttpReply sent = dance.get();
    EXPECT_EQ(sent.status, 200) << sent.body;
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));
    EXPECT_EQ(httpRequest("GET", url("/api/commands")).status, 200);
    const ProgramRun run = server->stop();
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("GET /\\xFF 404"), std::string::npos) << run.err;
}

TEST(ServeDevice, PathThatIsNotUtf8Gets502WithTheBytesEscaped)
{
    ServeProcess server({"--device", "/nonexistent/dev-\xFC", "--delay", "40"});
    ASSERT_TRUE(server.isUp());
    for (int i = 0; i < 2; ++i) {
        const HttpReply reply = postJson(server.base() + "/api/send", R"({"command": "dance"})");
        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(errorText(reply),
                  "/nonexistent/dev-\\xFC: No such file or directory (to capture the frames in a file, create it first)");
    }
    EXPECT_EQ(server.stop().status, 0);
}

TEST(ServeDevice, FileThatHoldsOtherDataIs502AndStaysAsItWas)
{
    ScratchDir dir;
    const std::string notes = dir.file("notes.txt");
    ASSERT_TRUE(writeFile(notes, "my notes\n"));
    ServeProcess server({"--device", notes, "--delay", "40"});
    ASSERT_TRUE(server.isUp());
    const HttpReply reply = postJson(server.base() + "/api/send", R"({"command": "dance"})");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(errorText(reply), notes + ": is a regular file that holds other data; not writing to it");
    EXPECT_EQ(readFile(notes), "my notes\n");
}

struct HostCase {
    const char* name;
    std::string host; // PORT stands for the server's port
    bool withOrigin;
    long status;
};

void PrintTo(const HostCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostWithoutToken : public Hostile, public testing::WithParamInterface<HostCase> {};

TEST_P(HostWithoutToken, OnlyTheMachinesOwnNamesAreServed)
{
    const HostCase& c = GetParam();
    std::string host = c.host;
    if (const std::size_t at = host.find("PORT"); at != std::string::npos)
        host.replace(at, 4, std::to_string(server->port()));
    std::vector<std::string> headers = {"Host: " + host, "Content-Type: application/json"};
    if (c.withOrigin)
        headers.push_back("Origin: http://" + host);
    const HttpReply send = httpRequest("POST", url("/api/send"), headers, R"({"command": "sleep"})");
    EXPECT_EQ(send.status, c.status) << send.body;
    const HttpReply page = httpRequest("GET", url("/"), {"Host: " + host});
    EXPECT_EQ(page.status, c.status);
    if (c.status == 403) {
        EXPECT_NE(errorText(send).find("localhost"), std::string::npos) << send.body;
        expectLineQuiet();
    } else {
        EXPECT_TRUE(target.waitForBytes(144, 2s));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostWithoutToken,
    testing::Values(HostCase{"RebindingPageWithItsOrigin", "evil.example:PORT", true, 403},
                    HostCase{"ForeignNameWithoutOrigin", "evil.example:PORT", false, 403},
                    HostCase{"LoopbackLookalikeName", "127.0.0.1.evil.example:PORT", false, 403},
                    HostCase{"LocalhostPrefixedName", "localhost.evil.example", false, 403},
                    HostCase{"Localhost", "localhost:PORT", true, 200},
                    HostCase{"LocalhostInCapitals", "LOCALHOST:PORT", false, 200},
                    HostCase{"ListenAddressWithoutPort", "127.0.0.1", false, 200},
                    HostCase{"AnyLoopbackAddress", "127.0.0.2:PORT", true, 200},
                    HostCase{"Ipv6Loopback", "[::1]:PORT", false, 200}),
    [](const testing::TestParamInfo<HostCase>& p) { return p.param.name; });

TEST(ServeHostWithToken, AnyNameIsServedTheTokenIsTheGuard)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("token"), "lan-token-0123456789\n"));
    ASSERT_EQ(chmod(dir.file("token").c_str(), 0600), 0);
    ServeProcess server({"--device", target.path(), "--token-file", dir.file("token"), "--delay", "40"});
    ASSERT_TRUE(server.isUp());
    const std::string host = "Host: remote.example:" + std::to_string(server.port());
    EXPECT_EQ(httpRequest("GET", server.base() + "/api/commands", {host, "Authorization: Bearer lan-token-0123456789"}).status,
              200);
    EXPECT_EQ(httpRequest("GET", server.base() + "/", {host}).status, 200);
    EXPECT_EQ(httpRequest("GET", server.base() + "/api/commands", {host}).status, 401);
}

TEST_F(Hostile, Http11WithoutHostIs400AndNothingIsSent)
{
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.send(request("POST /api/send HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 20",
                                 R"({"command": "dance"})")));
    const std::string answer = raw.readAnswer(5s);
    EXPECT_EQ(statusOf(answer), 400) << answer;
    expectLineQuiet();
}

struct FramingCase {
    const char* name;
    std::string head;
    std::string body;
};

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.name;
}

class AmbiguousFraming : public Hostile, public testing::WithParamInterface<FramingCase> {};

TEST_P(AmbiguousFraming, Is400AndTheConnectionCloses)
{
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.send(request("POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 + GetParam().head,
                                 GetParam().body)));
    const std::string answer = raw.readAnswer(5s);
    EXPECT_EQ(statusOf(answer), 400) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(raw.closedByServer(5s));
    expectLineQuiet();
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AmbiguousFraming,
    testing::Values(FramingCase{"TwoDifferentLengths", "Content-Length: 20\r\nContent-Length: 21",
                                R"({"command": "dance"} )"},
                    FramingCase{"LengthAndChunked", "Content-Length: 20\r\nTransfer-Encoding: chunked",
                                "14\r\n{\"command\": \"dance\"}\r\n0\r\n\r\n"},
                    FramingCase{"SecondHost", "Content-Length: 20\r\nHost: evil.example", R"({"command": "dance"})"},
                    FramingCase{"TwoOrigins",
                                "Content-Length: 20\r\nOrigin: http://127.0.0.1\r\nOrigin: http://evil.example",
                                R"({"command": "dance"})"}),
    [](const testing::TestParamInfo<FramingCase>& p) { return p.param.name; });

TEST_F(Hostile, ChunkedBodyOverOneKiBGetsIts413)
{
    const std::string body = R"({"command": "dance", "pad": ")" + std::string(4000, 'x') + "\"}";
    const HttpReply reply = httpRequest("POST", url("/api/send"),
                                        {"Content-Type: application/json", "Transfer-Encoding: chunked"}, body);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(errorText(reply), "the body is larger than 1024 bytes");
    expectLineQuiet();
    // A chunked body within the limit is read and sent as any other.
    const HttpReply small = httpRequest("POST", url("/api/send"),
                                        {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                                        R"({"command": "sneeze"})");
    EXPECT_EQ(small.status, 200) << small.body;
}

// A declared length over the limit is answered before any of the body is
// sent: the client is not made to send a megabyte to hear no.
TEST_F(Hostile, ADeclaredLengthOverTheLimitIsAnswered413BeforeTheBody)
{
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.send("POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: 1000000\r\n\r\n"));
    const std::string answer = raw.readAnswer(5s);
    EXPECT_EQ(statusOf(answer), 413) << answer;
    EXPECT_NE(answer.find("the body is larger than 1024 bytes"), std::string::npos) << answer;
    expectLineQuiet();
}

TEST_F(Hostile, EveryAnswerSaysNosniffAndTheApiNoStoreAndHeadMatchesGet)
{
    for (const char* path : {"/", "/api/commands", "/nothing"}) {
        const HttpReply get = httpRequest("GET", url(path));
        const HttpReply head = httpRequest("HEAD", url(path));
        EXPECT_EQ(get.headers.at("x-content-type-options"), "nosniff") << path;
        EXPECT_EQ(head.status, get.status) << path;
        EXPECT_EQ(head.headers.at("content-length"), std::to_string(get.body.size())) << path;
        EXPECT_TRUE(head.body.empty()) << path;
    }
    EXPECT_EQ(httpRequest("GET", url("/api/commands")).headers.at("cache-control"), "no-store");
    EXPECT_EQ(postJson(url("/api/send"), "{").headers.at("cache-control"), "no-store");
}

TEST_F(Hostile, TricklingAndIdleClientsLockNobodyOut)
{
    // Far more than one address may hold, each sending a header line and
    // then a byte a second, never finishing its request.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server->port()));
        ASSERT_TRUE(slow.back()->isOpen());
        slow.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // Another address is served at once.
    {
        RawConnection other(server->port(), "127.0.0.2");
        ASSERT_TRUE(other.send(request("GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1")));
        EXPECT_EQ(statusOf(other.readAnswer(5s)), 200);
    }
    // The trickle cannot hold a connection past the request deadline.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    std::size_t open = slow.size();
    while (open > 0 && std::chrono::steady_clock::now() < giveUp) {
        open = 0;
        for (auto& connection : slow) {
            if (connection && (connection->closedByServer(0ms) || !connection->send("X"))) {
                connection.reset();
            } else if (connection) {
                ++open;
            }
        }
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(open, 0u) << "connections still held by trickling clients";
    // Once they are gone, the same address is served again.
    RawConnection same(server->port());
    ASSERT_TRUE(same.send(request("GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1")));
    EXPECT_EQ(statusOf(same.readAnswer(5s)), 200);
    expectLineQuiet();
}

TEST_F(SlowTransmission, SighupIsLoggedAndCutsNothing)
{
    std::future<HttpReply> dance = std::async(std::launch::async, [&] { return postJson(url("/api/send"), R"({"command": "dance"})"); });
    ASSERT_TRUE(target.waitForBytes(12, 10s));
    server->signal(SIGHUP);
    const HttpReply sent = dance.get();
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(json::parse(sent.body)["frames"], 12);
    EXPECT_EQ(httpRequest("GET", url("/api/commands")).status, 200);
    const ProgramRun run = server->stop();
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("SIGHUP"), std::string::npos) << run.err;
}

TEST_F(SlowTransmission, AfterSigtermAKeptAliveConnectionGets503ShuttingDown)
{
    RawConnection kept(server->port());
    ASSERT_TRUE(kept.send(request("GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1")));
    ASSERT_EQ(statusOf(kept.readAnswer(5s)), 200);
    std::future<HttpReply> dance = std::async(std::launch::async, [&] { return postJson(url("/api/send"), R"({"command": "dance"})"); });
    ASSERT_TRUE(target.waitForBytes(12, 10s));
    server->signal(SIGTERM);
    // The stop has begun once the listening socket is gone.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (RawConnection(server->port()).isOpen() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(kept.send(request("POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 19",
                                  R"({"command": "sing"})")));
    const std::string answer = kept.readAnswer(10s);
    EXPECT_EQ(statusOf(answer), 503) << answer;
    EXPECT_NE(answer.find("shutting down"), std::string::npos) << answer;
    EXPECT_EQ(dance.get().status, 200);
    EXPECT_EQ(server->finish().status, 0);
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));
}

TEST(ServeStart, ListenFailureGivesTheSystemsReason)
{
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const ProgramRun run = runProgram(MIBBET_SERVE, {"--listen", where}, bounded());
    close(taken);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "mibbet-serve: " + where + ": Address already in use\n");
}

struct TokenFileCase {
    const char* name;
    std::function<std::string(const ScratchDir&)> make; // returns the path
    const char* says;
};

void PrintTo(const TokenFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadTokenFile : public testing::TestWithParam<TokenFileCase> {};

TEST_P(BadTokenFile, IsAClearExit2WithoutAHang)
{
    ScratchDir dir;
    const std::string path = GetParam().make(dir);
    const ProgramRun run = runProgram(MIBBET_SERVE, {"--listen", "127.0.0.1:0", "--token-file", path}, bounded());
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadTokenFile,
    testing::Values(
        TokenFileCase{"Directory", [](const ScratchDir& d) { return d.path(); }, "is not a regular file"},
        TokenFileCase{"FifoWithoutWriter",
                      [](const ScratchDir& d) {
                          mkfifo(d.file("fifo").c_str(), 0600);
                          return d.file("fifo");
                      },
                      "is not a regular file"},
        TokenFileCase{"EndlessDevice", [](const ScratchDir&) { return std::string("/dev/zero"); },
                      "is not a regular file"},
        TokenFileCase{"TooShort",
                      [](const ScratchDir& d) {
                          writeFile(d.file("t"), "short-token-15c\n");
                          return d.file("t");
                      },
                      "shorter than 16 characters, too easy to guess; make one with"},
        TokenFileCase{"TooLarge",
                      [](const ScratchDir& d) {
                          writeFile(d.file("t"), std::string(5000, 'a'));
                          return d.file("t");
                      },
                      "larger than 4096 bytes"}),
    [](const testing::TestParamInfo<TokenFileCase>& p) { return p.param.name; });

TEST(ServeToken, FileOthersMayReadGetsAWarningAndStillServes)
{
    ScratchDir dir;
    const std::string path = dir.file("token");
    ASSERT_TRUE(writeFile(path, "readable-token-0123\n"));
    for (const mode_t mode : {0644, 0620, 0600}) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ServeProcess server({"--token-file", path});
        ASSERT_TRUE(server.isUp()) << mode;
        const ProgramRun run = server.stop();
        const bool warned = run.err.find("warning: other users may read or change the token file") != std::string::npos;
        EXPECT_EQ(warned, mode != 0600) << mode << ": " << run.err;
    }
}
