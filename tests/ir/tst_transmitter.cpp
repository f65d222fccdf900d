/*
 * Drives the infrared transmitter against pseudo serial ports, ordinary files and paths made to
 * fail, then compares what arrived, what was reported and what was printed. Most tests set the
 * process-wide device and delay first and then send, so each one has to set what it relies on;
 * those values outlive the test that set them. The tests of irTransmit() pass an IrSettings object
 * instead. Sizes follow from one transmission being twelve frames of twelve bytes, 144 bytes in
 * all. Tests that need another user or a resource limit run their body in a helper and get back a
 * number that tells which check failed.
 */
#include "ir/frames.h"
#include "ir/transmitter.h"

#include "capture.h"
#include "frame_bytes.h"
#include "fd_count.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <future>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Turns frame bytes into the type readFile() returns, so that whole files can be compared with ==.
// Zero bytes survive, because the string is built from a range and not from a C string.
std::string asText(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> repeated(const IrFrame& frame, int times)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < times; ++i)
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}

// Short pauses keep the suite quick; the pacing itself is tested apart.
constexpr int kQuickDelayMs = 1;

// The settings as the program starts, taken before any test can run (the
// settings are constant-initialized, so they are in place before this).
struct StartSettings {
    // Copied into a string, because setIrDevice() later changes what irDevicePath reads as.
    std::string device = irDevicePath;
    int delayMs = irDelayMs;
    int lockWaitMs = irLockWaitMs;
};
const StartSettings startSettings;

} // namespace

// Checks the copies in startSettings and not the live variables, which hold whatever the last test
// to run has set. That keeps the result independent of test order.
TEST(TransmitterDefaults, DeviceDelayAndWaitBeforeAnySetter)
{
    EXPECT_EQ(startSettings.device, "/dev/ttyS2");
    EXPECT_EQ(startSettings.delayMs, 70);
    EXPECT_EQ(startSettings.lockWaitMs, 10000);
}

class CodeOnTheWire : public testing::TestWithParam<int> {};

TEST_P(CodeOnTheWire, TwelveWholeFramesAndLineSettings)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());

    // Start from other settings, so that only the transmitter can have set
    // the ones read back.
    termios before = *target.lineSettings();
    // Every value set here differs from what is expected after the send: another speed, parity on,
    // line editing, echo and output processing on, and VMIN at 1.
    cfsetospeed(&before, B115200);
    before.c_cflag |= PARENB;
    before.c_lflag |= ICANON | ECHO;
    before.c_oflag |= OPOST;
    before.c_cc[VMIN] = 1;
    ASSERT_TRUE(target.setLineSettings(before));

    setIrDevice(target.path().c_str());
    setIrDelay(kQuickDelayMs);
    ASSERT_TRUE(sendIrCommand(GetParam()));
    // Twelve frames of twelve bytes make 144. The comparison that follows is for equality, so a
    // missing, extra or reordered byte fails it.
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    EXPECT_EQ(target.bytes(), repeated(irFrame(GetParam()), 12));

    const std::optional<termios> tio = target.lineSettings();
    ASSERT_TRUE(tio);
    EXPECT_EQ(cfgetospeed(&*tio), B9600);
    EXPECT_EQ(tio->c_cflag & CSIZE, CS8);
    EXPECT_EQ(tio->c_cflag & CSTOPB, CSTOPB);
    EXPECT_EQ(tio->c_cflag & PARENB, 0u);
    EXPECT_EQ(tio->c_cflag & CREAD, CREAD);
    EXPECT_EQ(tio->c_cflag & CLOCAL, CLOCAL);
    // The whole word, so that no further flag can slip in. On Linux it is B9600 (0x0D) + CS8
    // (0x30) + CSTOPB (0x40) + CREAD (0x80) + CLOCAL (0x800) = 0x8FD.
    EXPECT_EQ(tio->c_cflag, tcflag_t{0x8FD});
    EXPECT_EQ(tio->c_iflag, tcflag_t{IGNPAR});
    EXPECT_EQ(tio->c_oflag, 0u);
    EXPECT_EQ(tio->c_lflag, 0u);
    EXPECT_EQ(tio->c_cc[VMIN], 0);
    EXPECT_EQ(tio->c_cc[VTIME], 0);
    // With every entry zero no byte is special to the line, and VMIN and VTIME at zero make a read
    // return at once even when nothing has come in.
    for (int i = 0; i < NCCS; ++i)
        EXPECT_EQ(tio->c_cc[i], 0) << "control character " << i;
}

// Range() leaves out its end, so the codes run from 0 to kIrCommandCount - 1.
INSTANTIATE_TEST_SUITE_P(AllCodes, CodeOnTheWire, testing::Range(0, kIrCommandCount));

TEST(Transmitter, AnEarlierCaptureIsStartedOverAndAFrameFollowedByTextIsRefusedUnchanged)
{
    ScratchDir dir;
    const std::string path = dir.file("capture");
    // Two transmissions, 288 bytes, which is longer than the 144 of the new run. Overwriting
    // without truncating would leave 144 old bytes at the end and fail the comparison.
    const std::vector<std::uint8_t> earlier = repeated(irFrame(11), 24);
    ASSERT_TRUE(writeFile(path, std::string(earlier.begin(), earlier.end())));

    setIrDevice(path.c_str());
    setIrDelay(kQuickDelayMs);
    std::string err;
    bool ok = false;
    err = captureStderr([&] { ok = sendIrCommand(5); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
    // The new run alone, nothing of the two transmissions before it.
    const std::vector<std::uint8_t> frames = repeated(irFrame(5), 12);
    EXPECT_EQ(readFile(path), std::string(frames.begin(), frames.end()));

    // Its first twelve bytes a frame, then someone's words.
    const std::string text = std::string(frames.begin(), frames.begin() + 12) + "notes of mine\n";
    ASSERT_TRUE(writeFile(path, text));
    IrResult refused;
    err = captureStderr([&] { refused = transmitIrCommand(5); });
    EXPECT_EQ(refused.step, IrStep::HoldsData);
    EXPECT_EQ(err, "");
    EXPECT_EQ(readFile(path), text);
}

// The IrRun object decides whether a capture grows or starts over. Transmissions that share one
// are put one after another, here 3 x 144 = 432 bytes, while the first transmission with a fresh
// IrRun replaces what the file held. The settings hold only a pointer, so the run has to live as
// long as the calls that use it.
TEST(Transmitter, OneRunFillsTheCaptureInOrderAndTheNextStartsItOver)
{
    ScratchDir dir;
    const std::string path = dir.file("capture");
    ASSERT_TRUE(writeFile(path, ""));
    IrSettings settings;
    settings.device = path;
    settings.delayMs = kQuickDelayMs;
    IrRun run;
    settings.run = &run;
    for (const int code : {9, 14, 9})
        ASSERT_TRUE(irTransmit(settings, code).ok());
    EXPECT_EQ(readFile(path), asText(transmissionBytes({9, 14, 9})));
    IrRun next;
    settings.run = &next;
    ASSERT_TRUE(irTransmit(settings, 6).ok());
    EXPECT_EQ(readFile(path), asText(transmissionBytes({6})));
}

struct RegularFileCase {
    const char* name;
    std::string contents;
    // True when the send must succeed and replace the contents, false when it must be refused with
    // HoldsData.
    bool receives;
};

void PrintTo(const RegularFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class RegularFileTarget : public testing::TestWithParam<RegularFileCase> {};

// A regular file is a capture target only when it is empty or an earlier
// capture (whole frames and nothing else), which the new run starts over;
// any other file is someone's data and stays as it was, its time stamps
// included.
TEST_P(RegularFileTarget, ReceivesTheFramesOnlyWhenEmptyOrAnEarlierCapture)
{
    const RegularFileCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("target");
    ASSERT_TRUE(writeFile(path, c.contents));
    // Time stamps in the past, so that any touch would show.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    // This sets the access and modification times only. The change time cannot be chosen and
    // becomes the present moment, so the baseline is taken by stat() after this call.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    setIrDevice(path.c_str());
    setIrDelay(kQuickDelayMs);
    std::string err = captureStderr([&] { EXPECT_EQ(sendIrCommand(6), c.receives); });
    EXPECT_EQ(err, "");
    struct stat now;
    // Has to come before readFile(), whose own read may move the access time and be mistaken for
    // the transmitter's.
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    const std::string after = readFile(path);
    if (c.receives) {
        EXPECT_EQ(after, asText(transmissionBytes({6})));
        return;
    }
    // lastIrResult() tells about the latest send, so no other send may come between that one and
    // this line.
    EXPECT_EQ(lastIrResult().step, IrStep::HoldsData);
    EXPECT_EQ(after, c.contents);
    EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(now.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(now.st_ctim.tv_sec, before.st_ctim.tv_sec);
    // The change time is recent, unlike the other two, so a touch within the same second shows
    // only in the nanoseconds.
    EXPECT_EQ(now.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

// The refused cases each break a different part of the rule. In TextAmongFrames the words are
// exactly twelve bytes, so the file has 144 + 12 + 144 = 300 bytes, a multiple of twelve, and only
// looking at every block can tell it from a capture. FrameCutShort has 11 bytes and
// FrameNotAtTheStart 13.
INSTANTIATE_TEST_SUITE_P(
    Files, RegularFileTarget,
    testing::Values(RegularFileCase{"Empty", "", true},
                    RegularFileCase{"EarlierCapture", asText(transmissionBytes({0, 9})), true},
                    RegularFileCase{"AFrameThenText", std::string(irFrame(0).begin(), irFrame(0).end()) + "rest", false},
                    RegularFileCase{"TextAmongFrames",
                                    asText(transmissionBytes({0})) + "twelve bytes" + asText(transmissionBytes({9})), false},
                    RegularFileCase{"Notes", "my notes\n", false},
                    RegularFileCase{"FrameCutShort", std::string(irFrame(0).begin(), irFrame(0).end() - 1), false},
                    RegularFileCase{"FrameNotAtTheStart", "x" + std::string(irFrame(9).begin(), irFrame(9).end()), false},
                    RegularFileCase{"OneByte", "\n", false}),
    [](const testing::TestParamInfo<RegularFileCase>& p) { return p.param.name; });

struct FailureCase {
    const char* name;
    // Prepares the case in dir and returns the code to send.
    std::function<int(const ScratchDir& dir)> prepare;
    IrStep step;
    int error;
    // What sendIrCommand() must print. The quiet call is expected to print nothing in every case.
    const char* stderrText;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class TransmitFailure : public testing::TestWithParam<FailureCase> {};

// Sends twice from the same preparation, first through transmitIrCommand() for the step and error,
// then through sendIrCommand() for the return value and the message. A case must therefore fail
// the same way both times.
TEST_P(TransmitFailure, ReturnsFalseLeavesNoDescriptorAndPrintsOnlyForWrites)
{
    const FailureCase& c = GetParam();
    ScratchDir dir;
    setIrDelay(kQuickDelayMs);
    const int code = c.prepare(dir);

    // Counted after prepare() and before both sends, so that only descriptors left behind by the
    // sends can make a difference.
    const int fdsBefore = openDescriptorCount();
    IrResult result;
    const std::string quietErr = captureStderr([&] { result = transmitIrCommand(code); });
    // Starts as the wrong answer, so that only the call can make the check pass.
    bool ok = true;
    const std::string err = captureStderr([&] { ok = sendIrCommand(code); });
    EXPECT_EQ(openDescriptorCount(), fdsBefore);

    EXPECT_FALSE(ok);
    EXPECT_EQ(result.step, c.step);
    EXPECT_EQ(result.error, c.error) << std::strerror(result.error);
    EXPECT_EQ(quietErr, "") << "transmitIrCommand() never prints";
    EXPECT_EQ(err, c.stderrText);
}

// A path of exactly length bytes under dir, through folders of 200-byte
// names (no one name may be longer than 255), which are made; the last
// name is left for the caller to make.
std::string pathOfLength(const ScratchDir& dir, std::size_t length)
{
    std::string path = dir.path();
    // Each folder takes 201 bytes, a slash and 200 letters. With a 20-byte dir and length 500 the
    // path grows to 221 and 422; 78 bytes are then left, which become a slash and 77 letters. The
    // subtraction is unsigned, so dir's own path has to be shorter than length.
    while (length - path.size() > 201) {
        path += "/" + std::string(200, 'd');
        // The result is not looked at, because a second call with the same length meets folders
        // that already exist. Callers rely on getting the same path again.
        mkdir(path.c_str(), 0755);
    }
    path += "/";
    path.append(length - path.size(), 'p');
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransmitFailure,
    testing::Values(
        FailureCase{"MissingPath",
                    [](const ScratchDir& dir) {
                        setIrDevice(dir.file("no-such-device").c_str());
                        return 9;
                    },
                    IrStep::Access, ENOENT, ""},
        FailureCase{"EmptyPath",
                    [](const ScratchDir&) {
                        setIrDevice("");
                        return 9;
                    },
                    IrStep::Access, ENOENT, ""},
        FailureCase{"Directory",
                    [](const ScratchDir& dir) {
                        // A directory passes the access check and fails only when it is opened for
                        // writing, hence the step Open and not Access.
                        setIrDevice(dir.path().c_str());
                        return 9;
                    },
                    IrStep::Open, EISDIR, ""},
        FailureCase{"DeviceFullFailsOnFirstWrite",
                    [](const ScratchDir&) {
                        // This device opens normally and refuses every write with ENOSPC, so it is
                        // the one case in this table that gets as far as writing and the one with
                        // a message.
                        setIrDevice("/dev/full");
                        return 9;
                    },
                    IrStep::Write, ENOSPC, "write: No space left on device\n"},
        FailureCase{"PathTooLongIsNotTruncated",
                    [](const ScratchDir& dir) {
                        // The prefix that fits names a writable file; the
                        // send must not land there.
                        writeFile(pathOfLength(dir, kIrDevicePathSize - 1), "");
                        // One byte more than the longest path accepted, which has
                        // kIrDevicePathSize - 1 bytes.
                        setIrDevice((pathOfLength(dir, kIrDevicePathSize - 1) + "p").c_str());
                        return 9;
                    },
                    IrStep::PathTooLong, ENAMETOOLONG, ""},
        FailureCase{"CodeMinusOne",
                    [](const ScratchDir& dir) {
                        // The target is an empty, writable file, so the code is the only thing
                        // left to refuse.
                        writeFile(dir.file("dev"), "");
                        setIrDevice(dir.file("dev").c_str());
                        return -1;
                    },
                    IrStep::BadCode, EINVAL, ""},
        FailureCase{"CodeSixteen",
                    [](const ScratchDir& dir) {
                        writeFile(dir.file("dev"), "");
                        setIrDevice(dir.file("dev").c_str());
                        return 16;
                    },
                    IrStep::BadCode, EINVAL, ""}),
    [](const testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

TEST(Transmitter, TooLongPathLeavesTheTruncatedNameUntouched)
{
    ScratchDir dir;
    const std::string shortened = pathOfLength(dir, kIrDevicePathSize - 1);
    ASSERT_TRUE(writeFile(shortened, ""));
    setIrDevice((shortened + std::string(50, 'p')).c_str());
    EXPECT_FALSE(sendIrCommand(0));
    // Still empty: had the path been cut to fit, the frames would have landed in this file.
    EXPECT_EQ(readFile(shortened), "");

    // A fitting path afterwards works again.
    setIrDevice(shortened.c_str());
    setIrDelay(kQuickDelayMs);
    EXPECT_TRUE(sendIrCommand(0));
    EXPECT_EQ(readFile(shortened).size(), 144u);
}

// A name under /dev/serial/by-id is often over a hundred bytes long; any
// path the system takes is used whole, the longest too.
TEST(Transmitter, LongPathsAreUsedWhole)
{
    ScratchDir dir;
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    const std::string byId = pathOfLength(dir, 116);
    // The long name is a link to the pseudo terminal, so frames arriving there show that the whole
    // name was followed.
    ASSERT_EQ(symlink(target.path().c_str(), byId.c_str()), 0);
    setIrDevice(byId.c_str());
    setIrDelay(kQuickDelayMs);
    EXPECT_TRUE(sendIrCommand(9));
    EXPECT_TRUE(target.waitForBytes(144, 2s));

    const std::string path = pathOfLength(dir, kIrDevicePathSize - 1);
    ASSERT_TRUE(writeFile(path, ""));
    setIrDevice(path.c_str());
    EXPECT_STREQ(irDevicePath, path.c_str());
    setIrDelay(kQuickDelayMs);
    EXPECT_TRUE(sendIrCommand(3));
}

// Needs an unprivileged user because root is not held back by mode bits. The file holds text that
// is no capture, yet the expected step is Access, so permission has to be checked before the
// contents are judged.
TEST(Transmitter, ReadOnlyFileFailsSilentlyForAnUnprivilegedUser)
{
    ScratchDir dir;
    const std::string path = dir.file("read-only");
    ASSERT_TRUE(writeFile(path, "keep"));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);

    // The body answers with a number and leaves the judging to the checks after the call; -1 is
    // kept for not being able to switch user.
    const int outcome = runAsNobody([&] {
        setIrDevice(path.c_str());
        setIrDelay(kQuickDelayMs);
        const int fds = openDescriptorCount();
        IrResult result;
        bool ok = true;
        const std::string err = captureStderr([&] {
            result = transmitIrCommand(1);
            ok = sendIrCommand(1);
        });
        if (ok || result.step != IrStep::Access || result.error != EACCES)
            return 1;
        if (!err.empty())
            return 2;
        return openDescriptorCount() == fds ? 0 : 3;
    });
    if (outcome == -1)
        GTEST_SKIP() << "cannot run as user nobody here";
    EXPECT_EQ(outcome, 0) << "1: wrong result, 2: printed, 3: descriptor left open";
    EXPECT_EQ(readFile(path), "keep");
}

TEST(Transmitter, ShortWriteFailsWithItsFramesCountedAndReported)
{
    ScratchDir dir;
    const std::string path = dir.file("limited");
    ASSERT_TRUE(writeFile(path, ""));

    // A file size limit of 18 bytes lets one frame through whole and cuts
    // the second short; the capture is cut back to the whole one, so that
    // it stays a capture.
    const int outcome = runInChild([&] {
        // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
        // an error the transmitter can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // The hard limit is lowered as well, and an ordinary process cannot raise it again, so
        // this must stay inside the child.
        const rlimit limit{18, 18};
        setrlimit(RLIMIT_FSIZE, &limit);
        setIrDevice(path.c_str());
        setIrDelay(kQuickDelayMs);
        IrResult result;
        const std::string quiet = captureStderr([&] { result = transmitIrCommand(2); });
        if (result.step != IrStep::Write || result.framesWritten != 1)
            return 1;
        bool ok = true;
        // The first call left one whole frame, which counts as an earlier capture. This send
        // starts it over and runs into the same limit again.
        const std::string err = captureStderr([&] { ok = sendIrCommand(2); });
        // A short write sets no errno by itself, so a report made straight from it could read
        // "Success"; that text is ruled out by name.
        if (ok || err.rfind("write: ", 0) != 0 || err == "write: Success\n")
            return 2;
        return quiet.empty() ? 0 : 3;
    });
    EXPECT_EQ(outcome, 0) << "1: wrong result, 2: wrong report, 3: printed from the quiet call";
    // Of the 18 bytes that fit, 12 are the whole frame and the 6 of the second one are gone.
    EXPECT_EQ(readFile(path).size(), 12u);
}

TEST(Transmitter, NewSettingsTakeEffectFromTheNextSend)
{
    VirtualSerial first;
    VirtualSerial second;
    ASSERT_TRUE(first.isOpen() && second.isOpen());

    setIrDevice(first.path().c_str());
    setIrDelay(kQuickDelayMs);
    ASSERT_TRUE(sendIrCommand(6));
    // All bytes of the first send must be in before the device changes, or late ones could blur
    // the check that the old device gets nothing more.
    ASSERT_TRUE(first.waitForBytes(144, 2s));

    setIrDevice(second.path().c_str());
    setIrDelay(25);
    const auto start = VirtualSerial::Clock::now();
    ASSERT_TRUE(sendIrCommand(11));
    const auto took = VirtualSerial::Clock::now() - start;
    ASSERT_TRUE(second.waitForBytes(144, 2s));

    EXPECT_EQ(first.bytes().size(), 144u) << "old device got the second send";
    EXPECT_EQ(second.bytes(), repeated(irFrame(11), 12));
    // The pause comes before every frame, the first included, so the send
    // can never be quicker than twelve pauses.
    EXPECT_GE(took, 12 * 25ms);
    const auto chunks = second.chunks();
    ASSERT_FALSE(chunks.empty());
    // Twelve pauses in total would also hold if the first frame went out at once and the last
    // pause came at the end; the arrival time of the first bytes rules that out.
    EXPECT_GE(chunks.front().at - start, 25ms);
}

TEST(Transmitter, NullDeviceIsTreatedAsEmpty)
{
    setIrDevice(nullptr);
    EXPECT_STREQ(irDevicePath, "");
    EXPECT_FALSE(sendIrCommand(0));
}

// The call with its settings passed in: the process-wide ones are neither
// read nor changed, and two callers with different settings go side by side.
TEST(TransmitWithSettings, UsesWhatItIsGivenAndLeavesTheGlobalsAlone)
{
    VirtualSerial first;
    VirtualSerial second;
    ASSERT_TRUE(first.isOpen() && second.isOpen());
    // A device that does not exist and a long delay, so that falling back on either global would
    // show as a failed or a slow send.
    setIrDevice("/nonexistent/ttyS9");
    setIrDelay(250);
    IrSettings a;
    a.device = first.path();
    a.delayMs = kQuickDelayMs;
    IrSettings b = a;
    b.device = second.path();
    // Forced onto its own thread so that both sends can overlap. The lambda refers to b, which
    // must stay unchanged until get() returns.
    auto other = std::async(std::launch::async, [&] { return irTransmit(b, 14); });
    const IrResult mine = irTransmit(a, 9);
    EXPECT_TRUE(mine.ok());
    EXPECT_TRUE(other.get().ok());
    EXPECT_TRUE(mine.lineSettingsApplied);
    ASSERT_TRUE(first.waitForBytes(144, 2s) && second.waitForBytes(144, 2s));
    EXPECT_EQ(first.bytes(), repeated(irFrame(9), 12));
    EXPECT_EQ(second.bytes(), repeated(irFrame(14), 12));
    EXPECT_STREQ(irDevicePath, "/nonexistent/ttyS9");
    EXPECT_EQ(irDelayMs, 250);
    // A single global pause of 250 ms would already reach this bound, while twelve pauses of 1 ms
    // need about 12 ms.
    EXPECT_LT(mine.elapsedUs, 250 * 1000) << "the global delay was used";

    IrSettings tooLong = a;
    // Here the path never passes through setIrDevice(), so irTransmit() has to check the length
    // itself.
    tooLong.device = std::string(kIrDevicePathSize, 'a');
    EXPECT_EQ(irTransmit(tooLong, 9).step, IrStep::PathTooLong);
}
