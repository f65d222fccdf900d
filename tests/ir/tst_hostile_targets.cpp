// Targets that misbehave: the transmission fails within its bounds, says
// why, and never hangs or kills the process. Each wait is bounded by the
// test itself, so a regression fails instead of hanging the suite.

#include "ir/frames.h"
#include "ir/transmitter.h"

#include "capture.h"
#include "fd_count.h"
#include "hostile_targets.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Runs one transmission on another thread and gives up waiting after
// limit, so that a hang shows as a failure.
std::optional<IrResult> transmitWithin(int code, std::chrono::milliseconds limit)
{
    auto future = std::async(std::launch::async, [code] { return transmitIrCommand(code); });
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the transmission did not end within " << limit.count() << " ms";
        future.wait(); // the thread must end before its settings go
        return std::nullopt;
    }
    return future.get();
}

} // namespace

TEST(HostileTarget, FifoWithoutReaderFailsAtOnce)
{
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setIrDevice(fifo.c_str());
    setIrDelay(1);
    const int fds = openDescriptorCount();
    const std::optional<IrResult> result = transmitWithin(9, 5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->step, IrStep::Open);
    EXPECT_EQ(result->error, ENXIO);
    EXPECT_EQ(openDescriptorCount(), fds);
}

TEST(HostileTarget, SlowButSteadyReaderGetsEveryFrameWithinItsOwnBound)
{
    // Each frame waits about 150 ms for room, the whole transmission over
    // 3.6 s: the bound is per frame, not for the transmission.
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    SlowReader reader(fifo, 300ms, 150ms);
    ASSERT_TRUE(reader.isOpen());
    setIrDevice(fifo.c_str());
    setIrDelay(300);
    const std::optional<IrResult> result = transmitWithin(6, 20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->step, IrStep::Done) << "after " << result->framesWritten << " frames";
    EXPECT_EQ(result->framesWritten, 12);
    EXPECT_GT(result->elapsedUs, 3600000) << "the reader did not hold the frames back";
}

TEST(HostileTarget, FifoWithAReaderGetsTheFrames)
{
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    LeavingReader reader(fifo, 144);
    ASSERT_TRUE(reader.isOpen());
    setIrDevice(fifo.c_str());
    setIrDelay(1);
    const std::optional<IrResult> result = transmitWithin(6, 5s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok()) << static_cast<int>(result->step);
    const std::string taken = reader.join();
    std::string expected;
    for (int i = 0; i < 12; ++i)
        expected.append(irFrame(6).begin(), irFrame(6).end());
    EXPECT_EQ(taken, expected);
}

// This process would die of SIGPIPE here if the transmitter let it through.
TEST(HostileTarget, ReaderLeavingMidSendIsAFailedWriteNotADeath)
{
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    const int fds = openDescriptorCount();
    LeavingReader reader(fifo, 24);
    ASSERT_TRUE(reader.isOpen());
    setIrDevice(fifo.c_str());
    setIrDelay(40);
    std::optional<IrResult> result;
    const std::string err = captureStderr([&] { result = transmitWithin(9, 5s); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->step, IrStep::Write);
    EXPECT_EQ(result->error, EPIPE);
    EXPECT_GE(result->framesWritten, 2);
    EXPECT_LT(result->framesWritten, 12);
    EXPECT_EQ(err, "");
    EXPECT_EQ(reader.join().size(), 24u);
    EXPECT_EQ(openDescriptorCount(), fds);

    // Nothing of the broken pipe is left pending for later.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(HostileTarget, TerminalNeverReadStallsWithinTheFrameBound)
{
    UnreadTerminal target;
    ASSERT_TRUE(target.isOpen());
    setIrDevice(target.path().c_str());
    setIrDelay(1);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<IrResult> result = transmitWithin(9, 10s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->step, IrStep::Stalled);
    EXPECT_EQ(result->framesWritten, 0);
    // It gave the device its whole bound before giving up.
    EXPECT_GE(took, 2s);
}

TEST(HostileTarget, BusyDeviceIsWaitedForThenSent)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    HeldLock other(target.path());
    ASSERT_TRUE(other.isHeld());
    setIrDevice(target.path().c_str());
    setIrDelay(1);
    setIrLockWait(5000);
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        other.release();
    });
    const std::optional<IrResult> result = transmitWithin(3, 10s);
    releaser.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok());
    EXPECT_TRUE(target.waitForBytes(144, 2s));
    setIrLockWait(kIrDefaultLockWaitMs);
}

TEST(HostileTarget, DeviceHeldPastTheWaitIsBusyAndUntouched)
{
    ScratchDir dir;
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    // Through a symlink: the lock belongs to the node, not to its name.
    const std::string link = dir.file("ir-port");
    ASSERT_EQ(symlink(target.path().c_str(), link.c_str()), 0);
    HeldLock other(target.path());
    ASSERT_TRUE(other.isHeld());
    setIrDevice(link.c_str());
    setIrDelay(1);
    for (const int waitMs : {0, 300}) {
        setIrLockWait(waitMs);
        const auto start = std::chrono::steady_clock::now();
        const std::optional<IrResult> result = transmitWithin(3, 5s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->step, IrStep::Busy) << "wait " << waitMs;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(waitMs));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(target.bytes().empty());
    setIrLockWait(kIrDefaultLockWaitMs);
}
