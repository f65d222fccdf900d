// The infrared daemons' protocol: the real irsend from Debian's lirc against
// the server, and the protocol's edge cases over a raw socket.

#include "ir/commands.h"
#include "ir/frames.h"

#include "frame_bytes.h"

#include "http_client.h"
#include "lircd_exchange.h"
#include "raw_http.h"

#include "capture.h"
#include "run_program.h"
#include "serve_process.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr const char* kIrsend = "/usr/bin/irsend";

class Lircd : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(kIrsend, X_OK) != 0)
            GTEST_SKIP() << "irsend (Debian's lirc) is not installed";
        ASSERT_TRUE(target.isOpen());
        ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nduo = [\"name\", \"pause 1ms\", \"sleep\"]\n"));
        socket = dir.file("lircd");
        server = std::make_unique<ServeProcess>(std::vector<std::string>{
            "--device", target.path(), "--delay", "40", "--lircd", socket, "--routines", dir.file("r.toml")});
        ASSERT_TRUE(server->isUp()) << server->printed();
    }
    ProgramRun irsend(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-d", socket});
        RunOptions options;
        options.limit = 30s;
        return runProgram(kIrsend, args, options);
    }
    // One exchange over a raw connection: what the server answers to bytes.
    std::string exchange(const std::string& bytes)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.copy(address.sun_path, sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return "<no connection>";
        }
        const std::string answer = lircdExchange(fd, bytes, 10s);
        close(fd);
        return answer;
    }

    // The routine duo made to pause 600 s after its first step, and run
    // over HTTP: answered once it is stopped.
    std::future<HttpReply> runLongRoutine()
    {
        EXPECT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nduo = [\"name\", \"pause 600s\", \"sleep\"]\n"));
        server->signal(SIGHUP);
        EXPECT_TRUE(server->waitForLog("SIGHUP: read", 10s));
        return std::async(std::launch::async, [this] { return postJson(server->base() + "/api/run", R"({"routine": "duo"})"); });
    }

    // While a routine runs, ask() queues a dance behind it (and returns
    // once the server has it) and gives what makes its client leave; once
    // it has left, the dance is never sent, and the log says so. A job of
    // HTTP's asked after it shows where it stands.
    void expectTakenBackWhenItsClientLeaves(const std::function<std::function<void()>()>& ask, const std::string& logged)
    {
        auto run = runLongRoutine();
        ASSERT_TRUE(target.waitForBytes(144, 10s));
        const std::function<void()> leave = ask();
        auto behind = std::async(std::launch::async,
                                 [&] { return postJson(server->base() + "/api/send", R"({"command": "sing", "id": "w"})"); });
        const auto ahead = [&](int count) {
            const std::string want = "\"ahead\":" + std::to_string(count);
            const auto giveUp = std::chrono::steady_clock::now() + 10s;
            while (httpRequest("GET", server->base() + "/api/queue?id=w").body.find(want) == std::string::npos
                   && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(20ms);
            return httpRequest("GET", server->base() + "/api/queue?id=w").body.find(want) != std::string::npos;
        };
        EXPECT_TRUE(ahead(2)) << "the dance was not queued";
        leave();
        EXPECT_TRUE(server->waitForLog(logged, 10s));
        EXPECT_TRUE(ahead(1)) << "the dance still waits";
        EXPECT_EQ(postJson(server->base() + "/api/stop", "").status, 200);
        EXPECT_EQ(run.get().status, 409);
        EXPECT_EQ(behind.get().status, 200);
        std::vector<std::uint8_t> expected = transmissionBytes({kIrName});
        const std::vector<std::uint8_t> sing = transmissionBytes({kIrSing});
        expected.insert(expected.end(), sing.begin(), sing.end());
        EXPECT_EQ(target.bytes(), expected);
    }

    VirtualSerial target;
    ScratchDir dir;
    std::string socket;
    std::unique_ptr<ServeProcess> server;
};

} // namespace

TEST_F(Lircd, IrsendSendsOnceTwiceAndTwoCodesInOrder)
{
    struct stat st;
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    const ProgramRun once = irsend({"SEND_ONCE", "mibbet", "dance"});
    EXPECT_EQ(once.status, 0) << once.err;
    // irsend returns once the frames are out (the recording thread may
    // still be reading the last of them).
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    EXPECT_EQ(target.bytes().size(), 144u);
    // A count is of repeats, as with the daemon: once and then twice more.
    EXPECT_EQ(irsend({"-#2", "SEND_ONCE", "mibbet", "code3"}).status, 0);
    EXPECT_EQ(irsend({"SEND_ONCE", "mibbet", "sing", "sneeze"}).status, 0);
    EXPECT_EQ(irsend({"SEND_ONCE", "mibbet", "duo"}).status, 0);
    ASSERT_TRUE(target.waitForBytes(8 * 144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9, 3, 3, 3, 6, 14, 11, 0}));
}

TEST_F(Lircd, IrsendListsTheCodesAndFailsOnAnUnknownOneSendingNothing)
{
    const ProgramRun remotes = irsend({"LIST", "", ""});
    EXPECT_EQ(remotes.status, 0) << remotes.err;
    EXPECT_NE((remotes.out + remotes.err).find("mibbet"), std::string::npos);
    const ProgramRun list = irsend({"LIST", "mibbet", ""});
    EXPECT_EQ(list.status, 0) << list.err;
    const std::string shown = list.out + list.err;
    for (const char* line : {"0000000000000009 dance", "000000000000000e sneeze", "0000000000000003 code3",
                             "000000000000000f code15", "0000000000000009 code9", "0000000000000010 duo"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << " in\n" << shown;
    const ProgramRun unknown = irsend({"SEND_ONCE", "mibbet", "jump"});
    EXPECT_NE(unknown.status, 0);
    EXPECT_NE((unknown.out + unknown.err).find("unknown command: \"jump\""), std::string::npos) << unknown.err;
    EXPECT_FALSE(target.waitForBytes(1, 300ms));
}

// The daemon's ways with names and counts: any letter case, and a count of
// repeats after the first (-#0 sends once).
TEST_F(Lircd, NamesInAnyCaseAndACountOfRepeats)
{
    EXPECT_EQ(irsend({"SEND_ONCE", "MIBBET", "DANCE"}).status, 0);
    EXPECT_EQ(irsend({"-#0", "SEND_ONCE", "mibbet", "Sing"}).status, 0);
    EXPECT_EQ(irsend({"SEND_ONCE", "mibbet", "DUO"}).status, 0);
    ASSERT_TRUE(target.waitForBytes(4 * 144, 5s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9, 6, 11, 0}));
}

// A held button, as irsend holds it: SEND_START in one call, SEND_STOP in
// another; whole transmissions in between, none after.
TEST_F(Lircd, HoldingAButtonRepeatsWholeTransmissionsUntilItsStop)
{
    EXPECT_EQ(irsend({"SEND_START", "mibbet", "dance"}).status, 0);
    // Three transmissions or more out: the hold outlived irsend's leaving.
    ASSERT_TRUE(target.waitForBytes(3 * 144, 10s));
    const ProgramRun wrong = irsend({"SEND_STOP", "mibbet", "sing"});
    EXPECT_NE(wrong.status, 0);
    EXPECT_NE((wrong.out + wrong.err).find("specified code does not match"), std::string::npos) << wrong.err;
    EXPECT_EQ(irsend({"SEND_STOP", "mibbet", "dance"}).status, 0);
    const std::size_t stoppedAt = target.bytes().size();
    // The one in progress finishes; then nothing of the hold's: a send
    // asked now goes out next, and its answer says the hold is over.
    EXPECT_EQ(postJson(server->base() + "/api/send", R"({"command": "sleep"})").status, 200);
    const std::size_t total = target.bytes().size() - 144;
    EXPECT_EQ(total % 144, 0u) << "a transmission was cut";
    EXPECT_LE(total, (stoppedAt / 144 + 1) * 144) << "sent after the stop";
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < total / 144; ++i) {
        const std::vector<std::uint8_t> one = transmissionBytes({kIrDance});
        expected.insert(expected.end(), one.begin(), one.end());
    }
    const std::vector<std::uint8_t> after = transmissionBytes({kIrSleep});
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(target.bytes(), expected);
    const ProgramRun again = irsend({"SEND_STOP", "mibbet", "dance"});
    EXPECT_NE(again.status, 0);
    EXPECT_NE((again.out + again.err).find("not repeating"), std::string::npos);
}

// A client that sends its request and closes its end at once (a pipe into
// socat) still gets its answer, once the transmission is out.
TEST_F(Lircd, ARequestFollowedByTheEndOfInputIsStillAnswered)
{
    RunOptions options;
    options.limit = 20s;
    const ProgramRun run = runProgram(
        "/bin/sh", {"-c", "printf 'SEND_ONCE mibbet sneeze\\n' | socat -t4 - UNIX-CONNECT:\"$0\"", socket}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "BEGIN\nSEND_ONCE mibbet sneeze\nSUCCESS\nEND\n");
    EXPECT_EQ(target.bytes(), transmissionBytes({kIrSneeze}));
}

// One button held at a time: a second SEND_START is refused, and a bare
// SEND_STOP stops whatever repeats, after the transmission in progress.
TEST_F(Lircd, ASecondHoldIsRefusedAndABareStopEndsTheHold)
{
    EXPECT_EQ(exchange("SEND_START mibbet dance\n"), "BEGIN\nSEND_START mibbet dance\nSUCCESS\nEND\n");
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    EXPECT_EQ(exchange("SEND_START mibbet sing\n"),
              "BEGIN\nSEND_START mibbet sing\nERROR\nDATA\n1\nalready repeating\nEND\n");
    EXPECT_EQ(exchange("SEND_STOP\n"), "BEGIN\nSEND_STOP\nSUCCESS\nEND\n");
    // A send asked now goes out once the hold's transmission in progress
    // has ended: its answer says the hold is over, however the stop fell
    // against the hold's transmissions.
    EXPECT_EQ(postJson(server->base() + "/api/send", R"({"command": "sleep"})").status, 200);
    EXPECT_EQ(exchange("SEND_STOP\n"), "BEGIN\nSEND_STOP\nERROR\nDATA\n1\nnot repeating\nEND\n");
    const std::vector<std::uint8_t> one = transmissionBytes({kIrDance});
    const std::vector<std::uint8_t> last = transmissionBytes({kIrSleep});
    const std::vector<std::uint8_t> bytes = target.bytes();
    ASSERT_EQ(bytes.size() % one.size(), 0u) << "a transmission was cut";
    ASSERT_GE(bytes.size(), 2 * one.size());
    for (std::size_t at = 0; at + one.size() < bytes.size(); at += one.size())
        EXPECT_TRUE(std::equal(one.begin(), one.end(), bytes.begin() + static_cast<long>(at))) << "not dance at " << at;
    EXPECT_TRUE(std::equal(last.begin(), last.end(), bytes.end() - static_cast<long>(last.size())))
        << "the send after the hold is not last";
}

// A count of exactly the limit goes out whole (one past it is refused: see
// the protocol's cases).
TEST_F(Lircd, ACountAtTheLimitIsSentWhole)
{
    const int fd = connectUnix(socket);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lircdExchange(fd, "SEND_ONCE mibbet sleep 19\n", 30s), "BEGIN\nSEND_ONCE mibbet sleep 19\nSUCCESS\nEND\n");
    close(fd);
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 20; ++i) {
        const std::vector<std::uint8_t> one = transmissionBytes({kIrSleep});
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(target.bytes(), expected);
}

// One stop for every front end: a routine started over HTTP stops on the
// daemon socket's SEND_STOP.
TEST_F(Lircd, SendStopStopsARoutineStartedOverHttp)
{
    auto run = runLongRoutine();
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    EXPECT_EQ(irsend({"SEND_STOP", "mibbet", "duo"}).status, 0);
    EXPECT_EQ(run.get().status, 409);
    EXPECT_EQ(target.bytes(), transmissionBytes({11}));
}

// A held command that still waits behind a running routine is the one its
// SEND_STOP removes: the routine goes on, and the hold never sends.
TEST_F(Lircd, SendStopOfAWaitingHoldRemovesItNotTheRunningJob)
{
    auto run = runLongRoutine();
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    EXPECT_EQ(exchange("SEND_START mibbet dance\n"), "BEGIN\nSEND_START mibbet dance\nSUCCESS\nEND\n");
    EXPECT_EQ(exchange("SEND_STOP mibbet dance\n"), "BEGIN\nSEND_STOP mibbet dance\nSUCCESS\nEND\n");
    // The routine still runs: the next stop is its own.
    const HttpReply stopped = postJson(server->base() + "/api/stop", "");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_NE(stopped.body.find("\"routine\":\"duo\""), std::string::npos) << stopped.body;
    EXPECT_EQ(run.get().status, 409);
    std::this_thread::sleep_for(300ms); // what a hold left in the queue would send now
    EXPECT_EQ(target.bytes(), transmissionBytes({kIrName}));
}

// A single command is no job a stop ends: the API says there is nothing to
// stop, and the command goes out whole.
TEST_F(Lircd, AStopWhileASingleCommandRunsHasNothingToStop)
{
    auto sent = std::async(std::launch::async, [&] { return postJson(server->base() + "/api/send", R"({"command": "dance"})"); });
    ASSERT_TRUE(target.waitForBytes(12, 10s));
    const HttpReply stop = postJson(server->base() + "/api/stop", "");
    EXPECT_EQ(stop.status, 409) << stop.body;
    EXPECT_NE(stop.body.find("no routine or repeated command is running"), std::string::npos) << stop.body;
    EXPECT_EQ(exchange("SEND_STOP\n"), "BEGIN\nSEND_STOP\nERROR\nDATA\n1\nnot repeating\nEND\n");
    EXPECT_EQ(sent.get().status, 200);
    EXPECT_EQ(target.bytes(), transmissionBytes({kIrDance}));
}

// SIGTERM while a button is held, or while a routine pauses, ends the job
// after the transmission in progress, whole, and the server with 0.
TEST_F(Lircd, SigtermEndsAHoldAfterItsTransmissionInProgress)
{
    EXPECT_EQ(exchange("SEND_START mibbet dance\n"), "BEGIN\nSEND_START mibbet dance\nSUCCESS\nEND\n");
    ASSERT_TRUE(target.waitForBytes(144 + 12, 10s));
    const ProgramRun run = server->stop();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(run.timedOut);
    std::this_thread::sleep_for(200ms); // anything still on its way
    const std::vector<std::uint8_t> bytes = target.bytes();
    EXPECT_EQ(bytes.size() % 144, 0u) << "a transmission was cut";
    EXPECT_GE(bytes.size(), 2u * 144);
}

TEST_F(Lircd, SigtermEndsARoutineThatPauses)
{
    auto run = runLongRoutine();
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    const ProgramRun ended = server->stop();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_FALSE(ended.timedOut);
    const HttpReply answer = run.get();
    EXPECT_GE(answer.status, 400) << answer.body;
    EXPECT_EQ(target.bytes(), transmissionBytes({kIrName}));
}

// A client that leaves before its queued send begins takes the send with
// it: nobody would hear how it went, and it would go out long after its
// asker gave up.
TEST_F(Lircd, AClientThatLeavesBeforeItsSendBeginsTakesItWithIt)
{
    const int fd = connectUnix(socket);
    ASSERT_GE(fd, 0);
    expectTakenBackWhenItsClientLeaves(
        [&] {
            EXPECT_EQ(::send(fd, "SEND_ONCE mibbet dance\n", 23, MSG_NOSIGNAL), 23);
            // The server has read it once nothing waits in the socket.
            const auto giveUp = std::chrono::steady_clock::now() + 10s;
            int unread = 1;
            while (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(10ms);
            return [fd] { close(fd); };
        },
        "lircd SEND_ONCE mibbet dance: its client left before it began; not sent");
}

// The same over HTTP: a request whose client hangs up (as curl -m 3 gives
// up) while its job waits takes the job with it.
TEST_F(Lircd, AnHttpClientThatHangsUpBeforeItsJobBeginsTakesItWithIt)
{
    auto raw = std::make_shared<RawConnection>(server->port());
    expectTakenBackWhenItsClientLeaves(
        [&] {
            EXPECT_TRUE(raw->send("POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 31\r\n\r\n{\"command\": \"dance\", \"id\": \"d\"}"));
            const auto giveUp = std::chrono::steady_clock::now() + 10s;
            while (httpRequest("GET", server->base() + "/api/queue?id=d").body.find("waiting") == std::string::npos
                   && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(20ms);
            return [&raw] { raw.reset(); };
        },
        "POST /api/send: its client left before its job began; not sent");
}

// The daemon tells its clients when it has read its configuration again.
TEST_F(Lircd, SighupIsBroadcastOnceTheRoutinesAreReadAgain)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Connected: an answer proves the server has the client.
    (void)!::send(fd, "VERSION\n", 8, MSG_NOSIGNAL);
    std::string heard;
    const auto read = [&](const std::string& until) {
        heard += readUntil(fd, [&](const std::string& so) { return (heard + so).find(until) != std::string::npos; }, 10s);
    };
    read("END\n");
    heard.clear();
    server->signal(SIGHUP);
    read("SIGHUP\nEND\n");
    close(fd);
    EXPECT_EQ(heard, "BEGIN\nSIGHUP\nEND\n");
}

struct ProtocolCase {
    const char* name;
    std::string sent;
    std::string answer;
};

void PrintTo(const ProtocolCase& c, std::ostream* os)
{
    *os << c.name;
}

class LircdProtocol : public Lircd, public testing::WithParamInterface<ProtocolCase> {};

TEST_P(LircdProtocol, AnswersAsTheClientsExpectAndSendsNothing)
{
    EXPECT_EQ(exchange(GetParam().sent), GetParam().answer);
    EXPECT_FALSE(target.waitForBytes(1, 100ms));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LircdProtocol,
    testing::Values(
        ProtocolCase{"DirectiveInAnyCase", "list\n", "BEGIN\nlist\nSUCCESS\nDATA\n1\nmibbet\nEND\n"},
        // Echoed as it came, its CR too, as the daemon does.
        ProtocolCase{"CarriageReturnEchoed", "LIST\r\n", "BEGIN\nLIST\r\nSUCCESS\nDATA\n1\nmibbet\nEND\n"},
        ProtocolCase{"TrailingBlankEchoedAsSent", "LIST mibbet sing \n",
                     "BEGIN\nLIST mibbet sing \nSUCCESS\nDATA\n1\n0000000000000006 sing\nEND\n"},
        ProtocolCase{"UnknownRemote", "SEND_ONCE other dance\n",
                     "BEGIN\nSEND_ONCE other dance\nERROR\nDATA\n1\nunknown remote: \"other\"\nEND\n"},
        ProtocolCase{"UnknownDirective", "JUMP mibbet\n",
                     "BEGIN\nJUMP mibbet\nERROR\nDATA\n1\nunknown directive: \"JUMP\"\nEND\n"},
        ProtocolCase{"CountTooHigh", "SEND_ONCE mibbet dance 20\n",
                     "BEGIN\nSEND_ONCE mibbet dance 20\nERROR\nDATA\n1\ntoo many repeats: \"20\" > \"19\"\nEND\n"},
        ProtocolCase{"CountNegative", "SEND_ONCE mibbet dance -1\n",
                     "BEGIN\nSEND_ONCE mibbet dance -1\nERROR\nDATA\n1\ntoo many repeats: \"-1\" > \"19\"\nEND\n"},
        ProtocolCase{"CountNotANumber", "SEND_ONCE mibbet dance x\n",
                     "BEGIN\nSEND_ONCE mibbet dance x\nERROR\nDATA\n1\nbad send packet (reps/eol)\nEND\n"},
        ProtocolCase{"TrailingWords", "SEND_ONCE mibbet dance 1 2\n",
                     "BEGIN\nSEND_ONCE mibbet dance 1 2\nERROR\nDATA\n1\nbad send packet (trailing ws)\nEND\n"},
        ProtocolCase{"RemoteMissing", "SEND_ONCE\n", "BEGIN\nSEND_ONCE\nERROR\nDATA\n1\nremote missing\nEND\n"},
        ProtocolCase{"CodeMissing", "SEND_ONCE mibbet\n", "BEGIN\nSEND_ONCE mibbet\nERROR\nDATA\n1\ncode missing\nEND\n"},
        ProtocolCase{"EmptyLine", "\n", "BEGIN\n\nERROR\nDATA\n1\nbad send packet\nEND\n"},
        ProtocolCase{"StopWithNothingRepeating", "SEND_STOP mibbet dance\n",
                     "BEGIN\nSEND_STOP mibbet dance\nERROR\nDATA\n1\nnot repeating\nEND\n"},
        ProtocolCase{"VersionEchoedWithItsCr", "VERSION\r\n", "BEGIN\nVERSION\r\nSUCCESS\nDATA\n1\n" MIBBET_VERSION "\nEND\n"},
        ProtocolCase{"OneTransmitterOnly", "SET_TRANSMITTERS 1\n",
                     "BEGIN\nSET_TRANSMITTERS 1\nERROR\nDATA\n1\nhardware does not support multiple transmitters\nEND\n"},
        ProtocolCase{"NoDriverOptions", "DRV_OPTION a b\n",
                     "BEGIN\nDRV_OPTION a b\nERROR\nDATA\n1\nCannot set driver option, code: 4\nEND\n"},
        ProtocolCase{"NoSimulating", "SIMULATE 0000000000000009 00 dance mibbet\n",
                     "BEGIN\nSIMULATE 0000000000000009 00 dance mibbet\nERROR\nDATA\n1\nSIMULATE command is disabled\nEND\n"},
        ProtocolCase{"InputLogOff", "SET_INPUTLOG null\n", "BEGIN\nSET_INPUTLOG null\nSUCCESS\nEND\n"},
        ProtocolCase{"NoInputLogFileWritten", "SET_INPUTLOG /tmp/x\n",
                     "BEGIN\nSET_INPUTLOG /tmp/x\nERROR\nDATA\n1\nCannot open input logfile: /tmp/x (there is no input to "
                     "log)\nEND\n"},
        ProtocolCase{"NamesInAnyCaseListed", "LIST MIBBET DANCE\n",
                     "BEGIN\nLIST MIBBET DANCE\nSUCCESS\nDATA\n1\n0000000000000009 dance\nEND\n"},
        // A web page's request through a browser: closed at the first line.
        ProtocolCase{"HttpRequestLine", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nSEND_ONCE mibbet party\n", "<closed>"},
        ProtocolCase{"HttpHeader", "Origin: http://evil.example\n", "<closed>"},
        ProtocolCase{"CodeNameNotPadded", "SEND_ONCE mibbet code03\n",
                     "BEGIN\nSEND_ONCE mibbet code03\nERROR\nDATA\n1\nunknown command: \"code03\"\nEND\n"},
        ProtocolCase{"LineTooLongDropsTheClient", std::string(2000, 'A') + "\n", "<closed>"},
        ProtocolCase{"NoNewlineAtAllDropsTheClient", std::string(3000, 'A'), "<closed>"}),
    [](const testing::TestParamInfo<ProtocolCase>& p) { return p.param.name; });

TEST(LircdStart, OnlyLoopbackForTcpAndALiveSocketIsNotTakenOver)
{
    ScratchDir dir;
    RunOptions options;
    options.limit = 10s;
    options.emulator = MIBBET_EMULATOR;
    const ProgramRun lan = runProgram(MIBBET_SERVE, {"--listen", "off", "--lircd-tcp", "0.0.0.0:8765"}, options);
    EXPECT_EQ(lan.status, 2);
    EXPECT_NE(lan.err.find("the protocol has no authentication"), std::string::npos) << lan.err;

    const std::string socket = dir.file("lircd");
    ServeProcess first({"--lircd", socket});
    ASSERT_TRUE(first.isUp());
    const ProgramRun second = runProgram(MIBBET_SERVE, {"--listen", "127.0.0.1:0", "--lircd", socket}, options);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another program is serving on this socket"), std::string::npos) << second.err;
    // Killed, it leaves its socket file; the next one takes its place.
    first.signal(SIGKILL);
    first.finish();
    ServeProcess next({"--lircd", socket});
    EXPECT_TRUE(next.isUp()) << next.printed();
    EXPECT_EQ(next.stop().status, 0);
    struct stat st;
    EXPECT_NE(stat(socket.c_str(), &st), 0) << "the socket stayed after a clean stop";
}

// The owner of the socket is stopped and its backlog full: the probe of
// a second server does not wait on it, and says the socket is taken.
TEST(LircdStart, AStoppedOwnerWithAFullBacklogIsNoHang)
{
    ScratchDir dir;
    const std::string socket = dir.file("lircd");
    ServeProcess first({"--lircd", socket});
    ASSERT_TRUE(first.isUp());
    first.signal(SIGSTOP);
    std::vector<int> waiting;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.copy(address.sun_path, sizeof address.sun_path - 1);
    for (int i = 0; i < 200; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            break; // the backlog is full
        }
        waiting.push_back(fd);
    }
    RunOptions options;
    options.limit = 10s;
    options.emulator = MIBBET_EMULATOR;
    const ProgramRun second = runProgram(MIBBET_SERVE, {"--listen", "127.0.0.1:0", "--lircd", socket}, options);
    EXPECT_FALSE(second.timedOut) << "the probe waited on the stopped owner";
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another program is serving on this socket"), std::string::npos) << second.err;
    for (const int fd : waiting)
        close(fd);
    first.signal(SIGCONT);
    EXPECT_EQ(first.stop().status, 0);
}

// Who may connect: the socket's mode and group as the person says, so
// that another user's irsend may; and at the end the server removes only
// its own socket file.
TEST(LircdAccess, ModeAndGroupLetAnotherUserInAndOnlyItsOwnFileGoes)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    const std::string socket = dir.file("lircd");
    ServeProcess server({"--device", target.path(), "--delay", "40", "--lircd", socket, "--lircd-mode", "0666",
                         "--lircd-group", "nogroup"});
    ASSERT_TRUE(server.isUp()) << server.printed();
    struct stat st;
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(st.st_gid, 65534u);
    if (access(kIrsend, X_OK) == 0) {
        RunOptions nobody;
        nobody.limit = 30s;
        nobody.asNobody = true;
        const ProgramRun sent = runProgram(kIrsend, {"-d", socket, "SEND_ONCE", "mibbet", "party"}, nobody);
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_TRUE(target.waitForBytes(144, 5s));
    }
    // A file put in its place is someone else's: it stays.
    ASSERT_EQ(unlink(socket.c_str()), 0);
    ASSERT_TRUE(writeFile(socket, "mine"));
    EXPECT_EQ(server.stop().status, 0);
    EXPECT_EQ(readFile(socket), "mine");
}

// A group the server's user is no member of cannot be given the socket:
// said, exit 1, and no socket left behind.
TEST(LircdAccess, AGroupTheUserIsNotInIsRefusedAndLeavesNoSocket)
{
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string socket = dir.file("lircd");
    RunOptions nobody;
    nobody.limit = 20s;
    nobody.asNobody = true;
    nobody.emulator = MIBBET_EMULATOR;
    // A copy of the server where nobody may run it, whatever the folder of
    // the build allows.
    const std::string serve = dir.file("mibbet-serve");
    ASSERT_TRUE(writeFile(serve, readFile(MIBBET_SERVE)));
    ASSERT_EQ(chmod(serve.c_str(), 0755), 0);
    const ProgramRun run =
        runProgram(serve, {"--listen", "off", "--device", "/dev/null", "--lircd", socket, "--lircd-group", "root"}, nobody);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(socket + ": cannot give it to group root (the server's user must be one of its members)"),
              std::string::npos)
        << run.err;
    struct stat st;
    EXPECT_NE(lstat(socket.c_str(), &st), 0);
}

TEST(LircdStart, TcpOnPortZeroSaysThePortItGot)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    RunOptions options;
    options.limit = 30s;
    options.emulator = MIBBET_EMULATOR;
    StartedProgram server(MIBBET_SERVE, {"--listen", "off", "--device", target.path(), "--lircd-tcp", "127.0.0.1:0"}, options);
    const std::optional<std::string> line = server.readLine(20s);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->rfind("lircd 127.0.0.1:", 0), 0u) << *line;
    const int port = std::atoi(line->c_str() + 16);
    EXPECT_GT(port, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    server.signal(SIGTERM);
    EXPECT_EQ(server.finish().status, 0);
}
