// mibbet-send against targets that misbehave or are shared: it never
// hangs, never dies of a vanished reader, and never mixes its frames with
// another sender's.

#include "ir/frames.h"

#include "frame_bytes.h"

#include "capture.h"
#include "hostile_targets.h"
#include "run_program.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Runs mibbet-send against awkward targets: FIFOs, a terminal nobody reads, a device that is
// shared or held, regular files and a very long path. Each test prepares its target, runs the
// sender under a time limit, and checks the status, the message and what the target received or
// kept. The limit turns a hang into a timedOut result instead of a stuck test. Runs that need no
// input go through runSender, while the test with two senders at once uses StartedProgram with the
// same options.
RunOptions bounded(std::chrono::milliseconds limit = 20s)
{
    RunOptions options;
    options.limit = limit;
    options.emulator = MIBBET_EMULATOR;
    return options;
}

ProgramRun runSender(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s)
{
    return runProgram(MIBBET_SEND, args, bounded(limit));
}

} // namespace

TEST(SenderTarget, FifoWithoutReaderFailsAtOnceSayingNothingReadsIt)
{
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // An ordinary blocking open of a FIFO for writing waits until a reader comes, so a sender that
    // did that would run into the 10 s limit. The expected text is the system's for ENXIO, which a
    // nonblocking open gives.
    const ProgramRun r = runSender({"--device", fifo, "0"}, 10s);
    ASSERT_FALSE(r.timedOut) << "the sender waited for a reader";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mibbet-send: " + fifo + ": No such device or address (it is a FIFO and nothing is reading it)\n");
}

TEST(SenderTarget, ReaderLeavingAfterTwoFramesIsExitOneWithAMessage)
{
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    // 24 bytes are two frames of twelve, so the reader goes away with ten of dance's frames
    // unsent.
    LeavingReader reader(fifo, 24);
    ASSERT_TRUE(reader.isOpen());
    const ProgramRun r = runSender({"--device", fifo, "--delay", "40", "dance"}, 10s);
    // SIGPIPE kills a process by default when it writes to a FIFO without readers; signal 0 shows
    // that the sender lived to report the error.
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": Broken pipe\n"), std::string::npos) << r.err;
    // Only the start and the end of the message are checked, leaving open how many frames were
    // written before the reader's leaving was noticed.
    EXPECT_EQ(r.err.rfind("mibbet-send: " + fifo + ": write failed after ", 0), 0u) << r.err;
    EXPECT_EQ(reader.join().size(), 24u);
}

TEST(SenderTarget, TerminalNeverReadFailsWithinItsBound)
{
    UnreadTerminal target;
    ASSERT_TRUE(target.isOpen());
    const ProgramRun r = runSender({"--device", target.path(), "--delay", "40", "dance"}, 15s);
    ASSERT_FALSE(r.timedOut) << "the sender hung on a reader that never reads";
    EXPECT_EQ(r.status, 1);
    // A frame counts as written only once the terminal has taken it, so the message says 0 of 12.
    EXPECT_EQ(r.err, "mibbet-send: " + target.path() + ": write failed after 0 of 12 frames: device is not taking data\n");
}

TEST(SenderTarget, TwoSendersStartedTogetherTakeTurns)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    // Both are started before either is waited for, so they compete for the device, and which one
    // wins is not fixed.
    StartedProgram first(MIBBET_SEND, {"--device", target.path(), "--delay", "40", "dance"}, bounded());
    StartedProgram second(MIBBET_SEND, {"--device", target.path(), "--delay", "40", "sneeze"}, bounded());
    const ProgramRun a = first.finish();
    const ProgramRun b = second.finish();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    ASSERT_TRUE(target.waitForBytes(288, 2s));
    const std::vector<std::uint8_t> bytes = target.bytes();
    ASSERT_EQ(bytes.size(), 288u);
    // Each command's twelve frames together, in either order.
    const std::vector<std::uint8_t> dance = transmissionBytes({9});
    const std::vector<std::uint8_t> sneeze = transmissionBytes({14});
    std::vector<std::uint8_t> danceFirst = dance;
    danceFirst.insert(danceFirst.end(), sneeze.begin(), sneeze.end());
    std::vector<std::uint8_t> sneezeFirst = sneeze;
    sneezeFirst.insert(sneezeFirst.end(), dance.begin(), dance.end());
    // Comparing with both complete sequences catches a single frame out of place, which the total
    // of 288 bytes would not show.
    EXPECT_TRUE(bytes == danceFirst || bytes == sneezeFirst) << "the two transmissions mixed";
}

TEST(SenderTarget, DeviceHeldPastTheWaitIsBusy)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    // The lock is held until the test ends, so the wait of 1 s can only run out.
    HeldLock other(target.path());
    ASSERT_TRUE(other.isHeld());
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun r = runSender({"--device", target.path(), "--wait", "1", "dance"}, 10s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mibbet-send: " + target.path() + ": device is busy: another program is sending to it\n");
    // A moment for stray bytes to arrive; without it an empty result could just mean that the test
    // looked too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(target.bytes().empty());
}

TEST(SenderTarget, FileThatHoldsOtherDataIsRefusedAndLeftAsItWas)
{
    ScratchDir dir;
    const std::string notes = dir.file("n.txt");
    ASSERT_TRUE(writeFile(notes, "my notes\n"));
    const ProgramRun refused = runSender({"-d", notes, "--delay", "40", "1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "mibbet-send: " + notes + ": is a regular file that holds other data; not writing to it\n");
    EXPECT_EQ(readFile(notes), "my notes\n");

    // An empty file is a capture, and the capture takes the next one too.
    const std::string capture = dir.file("capture");
    ASSERT_TRUE(writeFile(capture, ""));
    ASSERT_EQ(runSender({"-d", capture, "--delay", "40", "1"}).status, 0);
    // The capture now holds frames of command 1, not other data, so it is accepted. It must then
    // hold dance alone: the new run replaces the old one.
    const ProgramRun again = runSender({"-d", capture, "--delay", "40", "dance"});
    EXPECT_EQ(again.status, 0) << again.err;
    const std::vector<std::uint8_t> dance = transmissionBytes({9});
    EXPECT_EQ(readFile(capture), std::string(dance.begin(), dance.end()));
}

TEST(SenderTarget, ACaptureHoldsTheWholeRunAndTheNextRunStartsItOver)
{
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nhop = [\"party\", \"pause 1ms\", \"sing x2\"]\n"));
    const std::string capture = dir.file("capture");
    ASSERT_TRUE(writeFile(capture, ""));
    const auto text = [](std::initializer_list<int> codes) {
        const std::vector<std::uint8_t> bytes = transmissionBytes(codes);
        return std::string(bytes.begin(), bytes.end());
    };
    const ProgramRun sequence = runSender({"-d", capture, "--delay", "40", "dance", "sneeze"});
    ASSERT_EQ(sequence.status, 0) << sequence.err;
    EXPECT_EQ(readFile(capture), text({9, 14}));
    // A routine among the commands is part of the same run.
    const ProgramRun routine =
        runSender({"--routines", dir.file("r.toml"), "-d", capture, "--delay", "40", "1", "hop"});
    ASSERT_EQ(routine.status, 0) << routine.err;
    // 1 is sent as a code, then hop adds party (5) and sing twice (6, 6). The pause puts nothing
    // in the file.
    EXPECT_EQ(readFile(capture), text({1, 5, 6, 6}));
    // runSender has no way to pass standard input, so the options are built in a lambda called on
    // the spot. Both lines must be in the capture: a new line of input does not start the file
    // over, only a new run does.
    const ProgramRun piped = runProgram(MIBBET_SEND, {"-d", capture, "--delay", "40", "-"}, [] {
        RunOptions options = bounded();
        options.stdinText = "sleep\nname\n";
        return options;
    }());
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(readFile(capture), text({0, 11}));
}

TEST(SenderTarget, AMissingCaptureFileIsNotMadeAndTheMessageSaysToMakeIt)
{
    ScratchDir dir;
    const std::string capture = dir.file("cap");
    const ProgramRun r = runSender({"-d", capture, "--delay", "40", "dance"});
    EXPECT_EQ(r.status, 1);
    // Under /tmp it may as well be a pseudo-terminal's link to be: both
    // ways are said.
    EXPECT_EQ(r.err, "mibbet-send: " + capture
                         + ": No such file or directory (a pseudo-terminal's link appears only once the program that "
                           "makes it, such as socat, runs; to capture the frames in a file, create it first)\n");
    // stat has to fail here, since success would mean that the refused run left a file behind.
    struct stat st;
    EXPECT_NE(stat(capture.c_str(), &st), 0) << "the sender made the file";
}

// The stable names under /dev/serial/by-id are often over a hundred bytes.
TEST(SenderTarget, ADeviceNamedByAPathOfOverAHundredBytesIsSentTo)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    std::string byId = dir.file("usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_");
    // Pads with zeros to 106 bytes, and the 11 of the suffix make 117, just over the 116 checked
    // below. With 80 bytes so far, 116 - 90 = 26 zeros are added. The min keeps the unsigned
    // subtraction from wrapping when the scratch directory's own path is already long.
    byId.append(116 - std::min<std::size_t>(116, byId.size() + 10), '0');
    byId += "-if00-port0";
    ASSERT_GT(byId.size(), 116u);
    // The long name is a link to the pseudo-terminal, so the bytes are still read back through
    // target.
    ASSERT_EQ(symlink(target.path().c_str(), byId.c_str()), 0);
    const ProgramRun r = runSender({"-d", byId, "--delay", "40", "dance"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));
}
