// The transmitter's exact calls to the system, seen through link-time
// wrappers: the open flags, the whole terminal record, the pause before
// every write, and no drain. The pseudo-terminal tests show the outcome;
// these show what the line discipline cannot (a flag the kernel ignores,
// a drain, a pause after instead of before).

#include "ir/frames.h"
#include "ir/transmitter.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool recording = false;
std::vector<std::string> calls;
int openFlags = -1;
termios record;
int tcsetattrWhen = -1;
std::vector<long> sleepsMs;

void note(const std::string& call)
{
    if (recording)
        calls.push_back(call);
}

} // namespace

extern "C" {
int __real_access(const char* path, int mode);
int __real_open(const char* path, int flags, ...);
int __real_tcsetattr(int fd, int when, const termios* tio);
int __real_tcdrain(int fd);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_close(int fd);
int __real_nanosleep(const timespec* request, timespec* remaining);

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

int __wrap_tcsetattr(int fd, int when, const termios* tio)
{
    if (recording) {
        std::memcpy(&record, tio, sizeof record);
        tcsetattrWhen = when;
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
    return __real_write(fd, data, size);
}

int __wrap_close(int fd)
{
    note("close");
    return __real_close(fd);
}

int __wrap_nanosleep(const timespec* request, timespec* remaining)
{
    if (recording)
        sleepsMs.push_back(request->tv_sec * 1000 + request->tv_nsec / 1000000);
    note("sleep");
    return __real_nanosleep(request, remaining);
}
}

TEST(TransmitterCalls, AccessOpenSettingsThenPauseBeforeEachOfTwelveWritesThenClose)
{
    ScratchDir dir;
    const std::string path = dir.file("device");
    ASSERT_TRUE(writeFile(path, ""));
    setIrDevice(path.c_str());
    setIrDelay(3);

    calls.clear();
    sleepsMs.clear();
    recording = true;
    const bool ok = sendIrCommand(7);
    recording = false;
    ASSERT_TRUE(ok);

    std::vector<std::string> expected = {"access(W_OK)", "open", "tcsetattr"};
    for (int i = 0; i < 12; ++i) {
        expected.push_back("sleep");
        expected.push_back("write(12)");
    }
    expected.push_back("close");
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(sleepsMs, std::vector<long>(12, 3));

    // Write-only and nothing else: no O_NOCTTY, no O_NONBLOCK.
    EXPECT_EQ(openFlags, O_WRONLY);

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
    setIrDevice("/dev/full");
    setIrDelay(1);
    calls.clear();
    recording = true;
    std::string err = captureStderr([] { EXPECT_FALSE(sendIrCommand(1)); });
    recording = false;
    // perror's own output goes through write() too; the transmitter's
    // calls end with the close after the one failed write.
    ASSERT_GE(calls.size(), 6u);
    const std::vector<std::string> head(calls.begin(), calls.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{"access(W_OK)", "open", "tcsetattr", "sleep", "write(12)", "close"}));
    EXPECT_EQ(err, "write: No space left on device\n");
}
