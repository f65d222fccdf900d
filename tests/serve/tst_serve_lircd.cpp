// The infrared daemons' protocol: the real irsend from Debian's lirc against
// the server, and the protocol's edge cases over a raw socket.

#include "ir/frames.h"

#include "frame_bytes.h"

#include "capture.h"
#include "run_program.h"
#include "serve_process.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::string answer;
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (answer.find("END\n") == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                answer += "<closed>";
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
        return answer;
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
    EXPECT_EQ(irsend({"-#2", "SEND_ONCE", "mibbet", "code3"}).status, 0);
    EXPECT_EQ(irsend({"SEND_ONCE", "mibbet", "sing", "sneeze"}).status, 0);
    EXPECT_EQ(irsend({"SEND_ONCE", "mibbet", "duo"}).status, 0);
    ASSERT_TRUE(target.waitForBytes(7 * 144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9, 3, 3, 6, 14, 11, 0}));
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
        ProtocolCase{"CarriageReturnDropped", "LIST\r\n", "BEGIN\nLIST\nSUCCESS\nDATA\n1\nmibbet\nEND\n"},
        ProtocolCase{"TrailingBlankEchoedAsSent", "LIST mibbet sing \n",
                     "BEGIN\nLIST mibbet sing \nSUCCESS\nDATA\n1\n0000000000000006 sing\nEND\n"},
        ProtocolCase{"UnknownRemote", "SEND_ONCE other dance\n",
                     "BEGIN\nSEND_ONCE other dance\nERROR\nDATA\n1\nunknown remote: \"other\"\nEND\n"},
        ProtocolCase{"UnknownDirective", "JUMP mibbet\n", "BEGIN\nJUMP mibbet\nERROR\nDATA\n1\nunknown directive\nEND\n"},
        ProtocolCase{"CountTooHigh", "SEND_ONCE mibbet dance 21\n",
                     "BEGIN\nSEND_ONCE mibbet dance 21\nERROR\nDATA\n1\nthe count must be a whole number from 1 to 20\nEND\n"},
        ProtocolCase{"CountNotANumber", "SEND_ONCE mibbet dance x\n",
                     "BEGIN\nSEND_ONCE mibbet dance x\nERROR\nDATA\n1\nthe count must be a whole number from 1 to 20\nEND\n"},
        ProtocolCase{"HoldingAKey", "SEND_START mibbet dance\n",
                     "BEGIN\nSEND_START mibbet dance\nERROR\nDATA\n1\nnot supported: a command is sent whole\nEND\n"},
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
