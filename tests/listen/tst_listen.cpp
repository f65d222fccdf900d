// mibbet-listen end to end: the sender writes to one side of a pair of
// joined pseudo-terminals and the listener reads the other, as both
// programs would run on two ports linked by a cable.

#include "ir/frames.h"

#include "capture.h"
#include "lircd_exchange.h"
#include "pty_bridge.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

RunOptions bounded(std::chrono::milliseconds limit = 30s)
{
    RunOptions options;
    options.limit = limit;
    options.emulator = MIBBET_EMULATOR;
    return options;
}

std::vector<nlohmann::json> jsonLines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// True once process pid has path open.
bool holdsOpen(pid_t pid, const std::string& path)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::error_code readError;
        if (std::filesystem::read_symlink(entry.path(), readError) == path)
            return true;
    }
    return false;
}

// Starts the listener and waits until it has its line open (a slow or
// emulated start must not miss the first frames).
std::unique_ptr<StartedProgram> listen(const PtyBridge& bridge, std::vector<std::string> args)
{
    args.insert(args.begin(), {"--device", bridge.listeningPath()});
    auto listener = std::make_unique<StartedProgram>(MIBBET_LISTEN, args, bounded());
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (!holdsOpen(listener->pid(), bridge.listeningPath()) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms); // and has set the line up
    return listener;
}

ProgramRun send(const PtyBridge& bridge, const std::vector<std::string>& words)
{
    std::vector<std::string> args = {"--device", bridge.sendingPath(), "--delay", "40"};
    args.insert(args.end(), words.begin(), words.end());
    return runProgram(MIBBET_SEND, args, bounded());
}

} // namespace

TEST(Listen, SameCodeTwiceIsTwoTransmissionsOfTwelve)
{
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    auto listener = listen(bridge, {"--count", "2", "--json"});
    ASSERT_EQ(send(bridge, {"dance", "dance"}).status, 0);
    const ProgramRun r = listener->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<nlohmann::json> lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const nlohmann::json& line : lines) {
        EXPECT_EQ(line["code"], 9);
        EXPECT_EQ(line["name"], "dance");
        EXPECT_EQ(line["frames"], 12);
        EXPECT_EQ(line["noise_bytes"], 0);
        EXPECT_NEAR(line["interval_ms"].get<double>(), 40.0, 10.0);
        EXPECT_EQ(line["time"].get<std::string>().size(), std::string("2026-12-18T19:42:55.324+00:00").size());
    }
}

TEST(Listen, TwoCodesBackToBackAndTextLines)
{
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    auto listener = listen(bridge, {"--count", "2"});
    ASSERT_EQ(send(bridge, {"sing", "3"}).status, 0);
    const ProgramRun r = listener->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string first;
    std::string second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_NE(first.find("  sing (6)  12 of 12 frames  median interval "), std::string::npos) << r.out;
    EXPECT_NE(second.find("  code 3  12 of 12 frames  median interval "), std::string::npos) << r.out;
}

TEST(Listen, NoiseAndACutFrameBetweenTransmissionsAreCountedNotFatal)
{
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    auto listener = listen(bridge, {"--count", "2", "--json"});
    ASSERT_EQ(send(bridge, {"sleep"}).status, 0);
    // Three stray bytes, then a frame cut after 6 bytes.
    const IrFrame& cut = irFrame(7);
    const std::vector<std::uint8_t> noise = {0x55, 0xAA, 0x00, cut[0], cut[1], cut[2], cut[3], cut[4], cut[5]};
    ASSERT_TRUE(bridge.inject(noise));
    std::this_thread::sleep_for(800ms); // longer than the gap: the cut frame is over
    ASSERT_EQ(send(bridge, {"sneeze"}).status, 0);
    const ProgramRun r = listener->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<nlohmann::json> lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["code"], 0);
    EXPECT_EQ(lines[0]["frames"], 12);
    EXPECT_EQ(lines[1]["code"], 14);
    EXPECT_EQ(lines[1]["frames"], 12);
    EXPECT_EQ(lines[1]["noise_bytes"], 9);
}

TEST(Listen, TimeoutWithNothingHeardIsExitOne)
{
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    const ProgramRun r = runProgram(MIBBET_LISTEN, {"--device", bridge.listeningPath(), "--timeout", "1"}, bounded(10s));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mibbet-listen: " + bridge.listeningPath() + ": no transmission heard in 1 s\n");
}

TEST(Listen, NoiseAfterTheLastTransmissionIsReportedWhenItStops)
{
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    auto listener = listen(bridge, {"--timeout", "2", "--json"});
    ASSERT_EQ(send(bridge, {"sing"}).status, 0);
    const IrFrame& cut = irFrame(3);
    ASSERT_TRUE(bridge.inject({0x55, 0xAA, cut[0], cut[1], cut[2]}));
    const ProgramRun r = listener->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<nlohmann::json> lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["code"], 6);
    EXPECT_EQ(lines[1], (nlohmann::json{{"noise_bytes", 5}}));
}

// A pseudo-terminal whose master side the test holds: bytes written there
// arrive at the listener, and closing it hangs the line up.
class HeldPty {
public:
    explicit HeldPty(bool keepInput = true)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        path_ = ptsname(master_);
        if (!keepInput)
            return;
        // The test's own slave side keeps the line's input while no listener
        // has it open, raw so that nothing is echoed or held for a newline.
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (slave_ >= 0 && tcgetattr(slave_, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(slave_, TCSANOW, &raw);
        }
    }
    ~HeldPty()
    {
        hangUp();
        if (slave_ >= 0)
            close(slave_);
    }
    bool isOpen() const { return master_ >= 0 && !path_.empty(); }
    // True once a program has set the line to 9600 8N2.
    bool isSetUp() const
    {
        termios tio{};
        return slave_ >= 0 && tcgetattr(slave_, &tio) == 0 && tio.c_cflag == 0x8FD;
    }
    const std::string& path() const { return path_; }
    bool write(const std::vector<std::uint8_t>& bytes) const
    {
        return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    void hangUp()
    {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// True once the program itself (not the child of fork() before it has
// become the program) has path open.
bool listenerHoldsOpen(pid_t pid, const std::string& path)
{
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    return command.find("mibbet-listen") != std::string::npos && holdsOpen(pid, path);
}

TEST(Listen, HangUpIsReportedAndEndsWithExitOne)
{
    HeldPty line(false);
    ASSERT_TRUE(line.isOpen());
    auto listener = std::make_unique<StartedProgram>(MIBBET_LISTEN, std::vector<std::string>{"--device", line.path()},
                                                     bounded());
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (!listenerHoldsOpen(listener->pid(), line.path()) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(20ms);
    line.hangUp();
    const ProgramRun r = listener->finish();
    EXPECT_FALSE(r.timedOut) << "the listener did not notice the hang-up";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mibbet-listen: " + line.path() + ": the line hung up\n");
}

// Two listeners on one line take its bytes from each other: a read that
// finds none is no hang-up, and neither gives up before its timeout.
TEST(Listen, TwoListenersOnOneLineNeitherTakesTheOtherForAHangUp)
{
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    auto first = listen(bridge, {"--timeout", "2"});
    auto second = listen(bridge, {"--timeout", "2"});
    ASSERT_EQ(send(bridge, {"dance", "sing"}).status, 0);
    const auto sent = std::chrono::steady_clock::now();
    for (auto* listener : {first.get(), second.get()}) {
        const ProgramRun r = listener->finish();
        EXPECT_EQ(r.err.find("hung up"), std::string::npos) << r.err;
        EXPECT_TRUE(r.status == 0 || r.err.find("no transmission heard in 2 s") != std::string::npos) << r.err;
    }
    // Each stayed to its timeout, two seconds after the last frame (which
    // came a little before the sender ended), not a moment after the send.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
}

// A lone lead symbol now and then (ambient light on a real receiver) is
// noise, not a transmission under way: the timeout runs all the same.
TEST(Listen, NoiseAloneDoesNotHoldTheTimeoutOff)
{
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    auto listener = listen(bridge, {"--timeout", "1"});
    std::atomic<bool> listening{true};
    std::atomic<bool> noiseOver{false};
    std::thread light([&] {
        const auto giveUp = std::chrono::steady_clock::now() + 15s;
        while (listening && std::chrono::steady_clock::now() < giveUp) {
            bridge.inject({kIrClearBit});
            std::this_thread::sleep_for(100ms);
        }
        noiseOver = true;
    });
    const ProgramRun r = listener->finish();
    const bool endedDuringTheNoise = !noiseOver;
    listening = false;
    light.join();
    EXPECT_TRUE(endedDuringTheNoise);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no transmission heard in 1 s"), std::string::npos) << r.err;
}

TEST(Listen, BytesWaitingFromBeforeItStartedAreDropped)
{
    HeldPty line;
    ASSERT_TRUE(line.isOpen());
    // Three frames of party, left over in the line's input buffer.
    std::vector<std::uint8_t> old;
    for (int i = 0; i < 3; ++i)
        old.insert(old.end(), irFrame(5).begin(), irFrame(5).end());
    ASSERT_TRUE(line.write(old));
    auto listener = std::make_unique<StartedProgram>(
        MIBBET_LISTEN, std::vector<std::string>{"--device", line.path(), "--count", "1", "--json"}, bounded());
    // Once the line is set up, the listener drops what waits there.
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (!line.isSetUp() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    std::vector<std::uint8_t> dance;
    for (int i = 0; i < 12; ++i)
        dance.insert(dance.end(), irFrame(9).begin(), irFrame(9).end());
    ASSERT_TRUE(line.write(dance));
    const ProgramRun r = listener->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<nlohmann::json> lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["code"], 9);
    EXPECT_EQ(lines[0]["noise_bytes"], 0);
}

TEST(Listen, PermissionHintIsAboutReading)
{
    ScratchDir dir;
    const std::string line = dir.file("line");
    ASSERT_TRUE(writeFile(line, ""));
    RunOptions options = bounded(10s);
    options.asNobody = true;
    // A copy of the listener where nobody may run it, whatever the folder of
    // the build allows.
    const std::string listener = dir.file("mibbet-listen");
    ASSERT_TRUE(writeFile(listener, readFile(MIBBET_LISTEN)));
    ASSERT_EQ(chmod(listener.c_str(), 0755), 0);
    // The group may read but not write: membership helps a reader.
    ASSERT_EQ(chmod(line.c_str(), 0640), 0);
    const ProgramRun readable = runProgram(listener, {"--device", line}, options);
    EXPECT_EQ(readable.status, 1);
    EXPECT_NE(readable.err.find("Permission denied (the file belongs to group '"), std::string::npos) << readable.err;
    EXPECT_NE(readable.err.find("the usual fix is membership of it"), std::string::npos) << readable.err;
    ASSERT_EQ(chmod(line.c_str(), 0620), 0);
    const ProgramRun unreadable = runProgram(listener, {"--device", line}, options);
    EXPECT_NE(unreadable.err.find("which may not read it either; its owner can allow it with chmod"),
              std::string::npos)
        << unreadable.err;
}

TEST(Listen, CtrlCStopsWithExitZeroAfterWhatItSaw)
{
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    auto listener = listen(bridge, {});
    ASSERT_EQ(send(bridge, {"party"}).status, 0);
    std::this_thread::sleep_for(200ms);
    listener->signal(SIGINT);
    const ProgramRun r = listener->finish();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("party (5)  12 of 12 frames"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST(Listen, DeviceThatCannotBeOpenedIsExitOneWithTheSendersWords)
{
    const ProgramRun r = runProgram(MIBBET_LISTEN, {"--device", "/nonexistent/ttyIR"}, bounded(10s));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mibbet-listen: /nonexistent/ttyIR: No such file or directory\n");
}

TEST(Listen, UsageErrors)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--count", "0"}, {"--timeout", "x"}, {"--jsn"}, {"extra"}, {"--json=1"}}) {
        const ProgramRun r = runProgram(MIBBET_LISTEN, args, bounded(10s));
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err.rfind("mibbet-listen: ", 0), 0u) << r.err;
    }
}

// The listener's daemon socket, started and its file there.
struct BroadcastListener {
    explicit BroadcastListener(const PtyBridge& bridge, std::vector<std::string> more = {})
    {
        socket = dir.file("lircd");
        more.insert(more.begin(), {"--lircd", socket});
        process = listen(bridge, more);
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        struct stat st;
        while (stat(socket.c_str(), &st) != 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(20ms);
    }
    // True once count clients are connected: the socket shows once more
    // each in the kernel's table, beside its listening end.
    bool connected(int count) const
    {
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            std::ifstream table("/proc/net/unix");
            int uses = 0;
            for (std::string line; std::getline(table, line);)
                uses += line.size() >= socket.size() && line.compare(line.size() - socket.size(), socket.size(), socket) == 0;
            if (uses >= count + 1)
                return true;
            if (std::chrono::steady_clock::now() > giveUp)
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    ScratchDir dir;
    std::string socket;
    std::unique_ptr<StartedProgram> process;
};

// A line a frame, the count rising within a transmission, as the daemon
// broadcasts what it receives.
TEST(Listen, IrwOnItsSocketSeesEachFrameWithItsRepeatCount)
{
    if (access("/usr/bin/irw", X_OK) != 0)
        GTEST_SKIP() << "irw (Debian's lirc) is not installed";
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    BroadcastListener listener(bridge, {"--count", "2"});
    RunOptions options;
    options.limit = 30s;
    StartedProgram irw("/usr/bin/irw", {listener.socket}, options);
    ASSERT_TRUE(listener.connected(1));
    ASSERT_EQ(send(bridge, {"dance", "7"}).status, 0);
    for (const auto& [code, name] : {std::pair<int, const char*>{9, "dance"}, {7, "code7"}}) {
        for (int repeat = 0; repeat < 12; ++repeat) {
            char want[64];
            std::snprintf(want, sizeof want, "%016x %02x %s mibbet", code, repeat, name);
            EXPECT_EQ(irw.readLine(10s).value_or("<nothing>"), want);
        }
    }
    EXPECT_EQ(listener.process->finish().status, 0);
    irw.signal(SIGTERM);
    irw.finish();
}

// irexec with a lircrc: its repeat works as with the daemon (every third
// frame of a held button runs the command again), and only the first frame
// counts where it asks for none.
TEST(Listen, IrexecRunsALircrcAsWithTheDaemon)
{
    if (access("/usr/bin/irexec", X_OK) != 0)
        GTEST_SKIP() << "irexec (Debian's lirc) is not installed";
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    BroadcastListener listener(bridge, {"--count", "2"});
    const std::string ran = listener.dir.file("ran");
    ASSERT_TRUE(writeFile(listener.dir.file("lircrc"),
                          "begin\n  prog = irexec\n  remote = mibbet\n  button = dance\n  repeat = 3\n"
                          "  config = echo dance >> " + ran + "\nend\n"
                          "begin\n  prog = irexec\n  button = sing\n  config = echo sing >> " + ran + "\nend\n"));
    RunOptions options;
    options.limit = 60s;
    // irexec finds the daemon's socket in the environment.
    StartedProgram irexec("/bin/sh", {"-c", "LIRC_SOCKET_PATH=\"$0\" exec /usr/bin/irexec \"$1\"", listener.socket,
                                      listener.dir.file("lircrc")},
                          options);
    ASSERT_TRUE(listener.connected(1));
    ASSERT_EQ(send(bridge, {"dance", "sing"}).status, 0);
    EXPECT_EQ(listener.process->finish().status, 0);
    // Frames 0, 3, 6 and 9 of dance; the first of sing.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (readFile(ran) != "dance\ndance\ndance\ndance\nsing\n" && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(readFile(ran), "dance\ndance\ndance\ndance\nsing\n");
    irexec.signal(SIGTERM);
    irexec.finish();
}

// irsend pointed at the listener's socket gets its answers, never a hang.
TEST(Listen, IrsendOnItsSocketIsAnsweredAndSendsNothing)
{
    if (access("/usr/bin/irsend", X_OK) != 0)
        GTEST_SKIP() << "irsend (Debian's lirc) is not installed";
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    BroadcastListener listener(bridge, {"--timeout", "30"});
    RunOptions options;
    options.limit = 10s;
    const ProgramRun list = runProgram("/usr/bin/irsend", {"-d", listener.socket, "LIST", "", ""}, options);
    EXPECT_FALSE(list.timedOut);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE((list.out + list.err).find("mibbet"), std::string::npos) << list.out << list.err;
    const ProgramRun sent = runProgram("/usr/bin/irsend", {"-d", listener.socket, "SEND_ONCE", "mibbet", "dance"}, options);
    EXPECT_FALSE(sent.timedOut) << "irsend hung";
    EXPECT_NE(sent.status, 0);
    EXPECT_NE((sent.out + sent.err).find("hardware does not support sending"), std::string::npos) << sent.out << sent.err;
    listener.process->signal(SIGTERM);
    EXPECT_EQ(listener.process->finish().status, 0);
}

// As many watchers as a daemon keeps: 150 clients all see every frame.
TEST(Listen, A150WatchersAllSeeEveryFrame)
{
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    BroadcastListener listener(bridge, {"--count", "1"});
    std::vector<int> watchers;
    for (int i = 0; i < 150; ++i) {
        const int fd = connectUnix(listener.socket);
        ASSERT_GE(fd, 0) << "watcher " << i;
        watchers.push_back(fd);
    }
    ASSERT_TRUE(listener.connected(150));
    ASSERT_EQ(send(bridge, {"dance"}).status, 0);
    std::string want;
    for (int repeat = 0; repeat < 12; ++repeat) {
        char line[64];
        std::snprintf(line, sizeof line, "%016x %02x dance mibbet\n", 9, repeat);
        want += line;
    }
    int whole = 0;
    for (const int fd : watchers) {
        const std::string heard = readUntil(fd, [&](const std::string& so) { return so.size() >= want.size(); }, 10s);
        whole += heard == want;
        close(fd);
    }
    EXPECT_EQ(whole, 150);
    EXPECT_EQ(listener.process->finish().status, 0);
}

// A listener that ends removes its socket only while it is its own: the
// socket of another listener started in its place stays, and serves.
TEST(Listen, EndingLeavesAnotherListenersSocketAlone)
{
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    BroadcastListener first(bridge, {"--timeout", "30"});
    ASSERT_EQ(unlink(first.socket.c_str()), 0);
    auto second = std::make_unique<StartedProgram>(
        MIBBET_LISTEN, std::vector<std::string>{"--device", bridge.listeningPath(), "--lircd", first.socket, "--timeout", "30"},
        bounded());
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    struct stat st;
    while (stat(first.socket.c_str(), &st) != 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(20ms);
    first.process->signal(SIGTERM);
    EXPECT_EQ(first.process->finish().status, 0);
    EXPECT_EQ(stat(first.socket.c_str(), &st), 0) << "the first listener removed the second one's socket";
    const int fd = connectUnix(first.socket);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lircdExchange(fd, "VERSION\n", 10s).rfind("BEGIN\nVERSION\nSUCCESS\n", 0), 0u);
    close(fd);
    second->signal(SIGTERM);
    EXPECT_EQ(second->finish().status, 0);
    EXPECT_NE(stat(first.socket.c_str(), &st), 0) << "the second listener left its own socket behind";
}

namespace {

// True once some process has path open.
bool anyoneHoldsOpen(const std::string& path)
{
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })
            && holdsOpen(std::stoi(name), path))
            return true;
    }
    return false;
}

} // namespace

// A reader that leaves ends the listener, as it ends any filter: piped into
// head -n 1, it exits 0 once head has its line.
TEST(ListenEnds, AReaderThatLeavesEndsItWithZero)
{
    PtyBridge bridge;
    ASSERT_TRUE(bridge.isOpen());
    RunOptions options = bounded(30s);
    options.emulator.clear(); // bash is this machine's; the listener runs under the emulator
    const std::string emulator = MIBBET_EMULATOR;
    StartedProgram pipeline("/bin/bash",
                            {"-c", "$2 \"$0\" --device \"$1\" | head -n 1; echo \"listener ${PIPESTATUS[0]}\"", MIBBET_LISTEN,
                             bridge.listeningPath(), emulator},
                            options);
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (!anyoneHoldsOpen(bridge.listeningPath()) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms); // and has set the line up
    ASSERT_EQ(send(bridge, {"dance"}).status, 0);
    const ProgramRun run = pipeline.finish();
    EXPECT_FALSE(run.timedOut) << "the listener went on after its reader left";
    EXPECT_NE(run.out.find("dance (9)  12 of 12 frames"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("listener 0\n"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.err, "");
}

// A capture file is read to its end, and what it holds is reported; an
// empty one says so; a directory or a device that is no line is refused.
TEST(ListenEnds, ACaptureIsReadToItsEndAndWhatIsNoLineIsRefused)
{
    ScratchDir dir;
    const std::string capture = dir.file("capture");
    ASSERT_TRUE(writeFile(capture, ""));
    ASSERT_EQ(runProgram(MIBBET_SEND, {"--device", capture, "--delay", "40", "dance", "sneeze"}, bounded()).status, 0);
    const ProgramRun read = runProgram(MIBBET_LISTEN, {"--device", capture}, bounded(20s));
    EXPECT_FALSE(read.timedOut) << "it waited for more at the end of the file";
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("dance (9)  12 of 12 frames"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("sneeze (14)  12 of 12 frames"), std::string::npos) << read.out;

    const std::string empty = dir.file("empty");
    ASSERT_TRUE(writeFile(empty, ""));
    const ProgramRun none = runProgram(MIBBET_LISTEN, {"--device", empty}, bounded(20s));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "mibbet-listen: " + empty + ": no transmission in it\n");

    for (const auto& [path, kind] : {std::pair<std::string, std::string>{dir.path(), "a directory"}, {"/dev/null", "no terminal"}}) {
        const ProgramRun refused = runProgram(MIBBET_LISTEN, {"--device", path}, bounded(20s));
        EXPECT_FALSE(refused.timedOut) << path;
        EXPECT_EQ(refused.status, 1) << path;
        EXPECT_EQ(refused.err, "mibbet-listen: " + path + ": is " + kind + "; give a serial line, a FIFO or a capture file\n");
    }
}
