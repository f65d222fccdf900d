// The transmitter's exact calls to the system, seen through link-time
// wrappers: the open flags, the whole terminal record, the pause before
// every write, and no drain. The pseudo-terminal tests show the outcome;
// these show what the line discipline cannot (a flag the kernel ignores,
// a drain, a pause after instead of before, relative pauses that drift).

#include "ir/frames.h"
#include "ir/transmitter.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool recording = false;
std::vector<std::string> calls;
int openFlags = -1;
termios record;
int tcsetattrWhen = -1;
timespec settingsAppliedAt{};
std::vector<timespec> deadlines;
bool everySleepAbsolute = true;

void note(const std::string& call)
{
    if (recording)
        calls.push_back(call);
}

// Set by a test: every flock() fails with this errno.
int flockFailsWith = 0;
// Set by a test: every write of a frame fails with this errno.
int frameWriteFailsWith = 0;
// Set by a test: the write of this frame (from 0) takes 5 bytes, and the
// write of the rest fails with ENOSPC, as on a disk that just filled up.
int frameCutShort = -1;
int framesWritten = 0;
bool cutPending = false;
// Set by a test: the wake-up before this frame (from 0) comes 60 ms late,
// as after a stopped process or swap; and when each frame was written.
int lateWakeUp = -1;
int sleeps = 0;
std::vector<timespec> frameTimes;

long long nsBetween(const timespec& a, const timespec& b)
{
    return (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

} // namespace

extern "C" {
int __real_access(const char* path, int mode);
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_flock(int fd, int operation);
int __real_tcsetattr(int fd, int when, const termios* tio);
int __real_tcdrain(int fd);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_poll(pollfd* fds, nfds_t count, int timeout);
int __real_close(int fd);
int __real_clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining);

int __wrap_access(const char* path, int mode)
{
    note(mode == W_OK ? "access(W_OK)" : "access(other)");
    return __real_access(path, mode);
}

int __wrap_open(const char* path, int flags, ...)
{
    if (recording)
        openFlags = flags;
    note("open");
    return __real_open(path, flags);
}

// With 64-bit file offsets the headers turn open() into open64().
int __wrap_open64(const char* path, int flags, ...)
{
    if (recording)
        openFlags = flags;
    note("open");
    return __real_open64(path, flags);
}

int __wrap_flock(int fd, int operation)
{
    note(operation == (LOCK_EX | LOCK_NB) ? "flock(LOCK_EX|LOCK_NB)" : operation == LOCK_UN ? "flock(LOCK_UN)" : "flock(other)");
    if (flockFailsWith != 0) {
        errno = flockFailsWith;
        return -1;
    }
    return __real_flock(fd, operation);
}

int __wrap_tcsetattr(int fd, int when, const termios* tio)
{
    if (recording) {
        std::memcpy(&record, tio, sizeof record);
        tcsetattrWhen = when;
        clock_gettime(CLOCK_MONOTONIC, &settingsAppliedAt);
    }
    note("tcsetattr");
    return __real_tcsetattr(fd, when, tio);
}

int __wrap_tcdrain(int fd)
{
    note("tcdrain");
    return __real_tcdrain(fd);
}

ssize_t __wrap_write(int fd, const void* data, size_t size)
{
    note("write(" + std::to_string(size) + ")");
    if (cutPending) {
        cutPending = false;
        errno = ENOSPC;
        return -1;
    }
    if (size == 12) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        frameTimes.push_back(now);
        if (framesWritten++ == frameCutShort) {
            cutPending = true;
            return __real_write(fd, data, 5);
        }
    }
    if (frameWriteFailsWith != 0 && size == 12) {
        errno = frameWriteFailsWith;
        return -1;
    }
    return __real_write(fd, data, size);
}

int __wrap_poll(pollfd* fds, nfds_t count, int timeout)
{
    note("poll");
    return __real_poll(fds, count, timeout);
}

int __wrap_close(int fd)
{
    note("close");
    return __real_close(fd);
}

int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining)
{
    if (recording) {
        deadlines.push_back(*request);
        everySleepAbsolute = everySleepAbsolute && clock == CLOCK_MONOTONIC && flags == TIMER_ABSTIME;
    }
    note("sleep");
    const int slept = __real_clock_nanosleep(clock, flags, request, remaining);
    if (sleeps++ == lateWakeUp) {
        const timespec late{0, 60 * 1000000};
        __real_clock_nanosleep(CLOCK_MONOTONIC, 0, &late, nullptr);
    }
    return slept;
}
}

TEST(TransmitterCalls, AccessOpenLockSettingsThenPauseBeforeEachOfTwelveWritesThenClose)
{
    ScratchDir dir;
    const std::string path = dir.file("device");
    ASSERT_TRUE(writeFile(path, ""));
    setIrDevice(path.c_str());
    setIrDelay(3);

    calls.clear();
    deadlines.clear();
    everySleepAbsolute = true;
    recording = true;
    const bool ok = sendIrCommand(7);
    recording = false;
    ASSERT_TRUE(ok);

    // One write of the whole frame each time the device takes it; no poll,
    // no drain.
    std::vector<std::string> expected = {"access(W_OK)", "open", "flock(LOCK_EX|LOCK_NB)", "tcsetattr"};
    for (int i = 0; i < 12; ++i) {
        expected.push_back("sleep");
        expected.push_back("write(12)");
    }
    // Let go explicitly, so that a program waiting for the device goes next.
    expected.push_back("flock(LOCK_UN)");
    expected.push_back("close");
    EXPECT_EQ(calls, expected);

    // Never waits in open(), never takes the device as controlling
    // terminal, never leaks it into a child program.
    EXPECT_EQ(openFlags, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

    // Absolute deadlines on the monotonic clock, exactly one delay apart,
    // the first a whole delay after the line was set up.
    ASSERT_EQ(deadlines.size(), 12u);
    EXPECT_TRUE(everySleepAbsolute);
    EXPECT_GE(nsBetween(settingsAppliedAt, deadlines[0]), 3000000LL);
    for (std::size_t i = 1; i < deadlines.size(); ++i)
        EXPECT_EQ(nsBetween(deadlines[i - 1], deadlines[i]), 3000000LL) << "between frames " << i << " and " << i + 1;

    // A zeroed record with exactly the four flag words, applied at once.
    EXPECT_EQ(tcsetattrWhen, TCSANOW);
    termios expectedRecord;
    std::memset(&expectedRecord, 0, sizeof expectedRecord);
    expectedRecord.c_iflag = IGNPAR;
    expectedRecord.c_cflag = B9600 | CS8 | CSTOPB | CREAD | CLOCAL;
    EXPECT_EQ(std::memcmp(&record, &expectedRecord, sizeof record), 0);
    EXPECT_EQ(record.c_cflag, tcflag_t{0x8FD});
}

TEST(TransmitterCalls, FailedWriteClosesAndStops)
{
    // A device of this test's own, as full as /dev/full, so that no other
    // program waits for it or holds it meanwhile.
    ScratchDir dir;
    const std::string path = dir.file("device");
    ASSERT_TRUE(writeFile(path, ""));
    setIrDevice(path.c_str());
    setIrDelay(1);
    calls.clear();
    recording = true;
    frameWriteFailsWith = ENOSPC;
    std::string err = captureStderr([] { EXPECT_FALSE(sendIrCommand(1)); });
    frameWriteFailsWith = 0;
    recording = false;
    // perror's own output goes through write() too; the transmitter's
    // calls end with the release and the close after the one failed write.
    ASSERT_GE(calls.size(), 8u);
    const std::vector<std::string> head(calls.begin(), calls.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::string>{"access(W_OK)", "open", "flock(LOCK_EX|LOCK_NB)", "tcsetattr", "sleep",
                                              "write(12)", "flock(LOCK_UN)", "close"}));
    EXPECT_EQ(err, "write: No space left on device\n");
}

struct FlockErrorCase {
    const char* name;
    int error;
    bool sent;
};

void PrintTo(const FlockErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class FlockError : public testing::TestWithParam<FlockErrorCase> {};

// A file system that cannot lock is sent to as before; any other failure
// of the lock fails the transmission with its reason, before a byte.
TEST_P(FlockError, OnlyNoLockSupportIsSentToUnlocked)
{
    ScratchDir dir;
    const std::string path = dir.file("device");
    ASSERT_TRUE(writeFile(path, ""));
    setIrDevice(path.c_str());
    setIrDelay(1);
    flockFailsWith = GetParam().error;
    const IrResult result = transmitIrCommand(4);
    flockFailsWith = 0;
    if (GetParam().sent) {
        EXPECT_EQ(result.step, IrStep::Done);
        EXPECT_EQ(readFile(path).size(), 144u);
    } else {
        EXPECT_EQ(result.step, IrStep::Lock);
        EXPECT_EQ(result.error, GetParam().error);
        EXPECT_EQ(readFile(path), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, FlockError,
                         testing::Values(FlockErrorCase{"NoLocks", ENOLCK, true},
                                         FlockErrorCase{"NotSupported", EOPNOTSUPP, true},
                                         FlockErrorCase{"InputOutputError", EIO, false},
                                         FlockErrorCase{"BadDescriptor", EBADF, false}),
                         [](const testing::TestParamInfo<FlockErrorCase>& p) { return p.param.name; });

// After a late wake-up the frames that follow keep their distance: none
// goes out back to back with the one before, and the transmission is still
// twelve frames, the late one counted.
TEST(TransmitterCalls, ALateFrameMovesTheLaterOnesOnInsteadOfBunchingThem)
{
    ScratchDir dir;
    const std::string path = dir.file("device");
    ASSERT_TRUE(writeFile(path, ""));
    setIrDevice(path.c_str());
    setIrDelay(10);
    frameTimes.clear();
    sleeps = 0;
    lateWakeUp = 3;
    const IrResult result = transmitIrCommand(5);
    lateWakeUp = -1;
    ASSERT_EQ(result.step, IrStep::Done);
    EXPECT_EQ(result.lateFrames, 1);
    ASSERT_EQ(frameTimes.size(), 12u);
    for (std::size_t i = 1; i < frameTimes.size(); ++i)
        EXPECT_GE(nsBetween(frameTimes[i - 1], frameTimes[i]), 5000000LL) << "frames " << i << " and " << i + 1;
    EXPECT_EQ(readFile(path).size(), 144u);
}

// A capture whose disk fills up part-way through a frame is cut back to
// its last whole frame: it stays a capture, and the next send to it is no
// "holds other data".
TEST(TransmitterCalls, ACaptureCutShortByAFullDiskKeepsItsWholeFrames)
{
    ScratchDir dir;
    const std::string path = dir.file("capture");
    ASSERT_TRUE(writeFile(path, ""));
    setIrDevice(path.c_str());
    setIrDelay(1);
    framesWritten = 0;
    frameCutShort = 7;
    const IrResult failed = transmitIrCommand(5);
    frameCutShort = -1;
    EXPECT_EQ(failed.step, IrStep::Write);
    EXPECT_EQ(failed.error, ENOSPC);
    EXPECT_EQ(failed.framesWritten, 7);
    EXPECT_EQ(readFile(path).size(), 7u * 12);
    const IrResult again = transmitIrCommand(5);
    EXPECT_EQ(again.step, IrStep::Done);
    EXPECT_EQ(readFile(path).size(), 144u);
}
