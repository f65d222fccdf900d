// Two real senders contending for one line: a program that is waiting when
// a transmission ends is the next to transmit, however many more the
// holder has to send, and every transmission stays whole.

#include "ir/commands.h"

#include "frame_bytes.h"
#include "line_transmissions.h"

#include "capture.h"
#include "run_program.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace {

RunOptions bounded(std::chrono::milliseconds limit = 40s)
{
    RunOptions options;
    options.limit = limit;
    options.emulator = MIBBET_EMULATOR;
    return options;
}

constexpr const char* kWaiting = "waiting for another program to finish sending";

struct Pairing {
    const char* name;
    std::vector<std::string> holder; // after --routines FILE --device PATH --delay 40
    std::vector<std::string> waiter; // the same, with -v
    int holderCode;
    int holderTransmissions;
    int waiterCode;
    int waiterTransmissions;
};

void PrintTo(const Pairing& p, std::ostream* os)
{
    *os << p.name;
}

class Sharing : public testing::TestWithParam<Pairing> {};

// The waiter says it waits once it stands in the device's line; from then
// on the next transmission to begin is its own, and the holder's go on
// after it.
TEST_P(Sharing, AWaitingProgramIsNextWhenTheTransmissionEnds)
{
    const Pairing& p = GetParam();
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\n"
                                              "long = [\"sing x20\"]\n"
                                              "short = [\"dance\", \"pause 1ms\", \"dance\"]\n"));
    const auto args = [&](const std::vector<std::string>& words, bool verbose) {
        std::vector<std::string> all = {"--routines", dir.file("r.toml"), "--device", target.path(), "--delay", "40"};
        if (verbose)
            all.push_back("-v");
        all.insert(all.end(), words.begin(), words.end());
        return all;
    };
    StartedProgram holder(MIBBET_SEND, args(p.holder, false), bounded());
    // Well into the holder's run.
    ASSERT_TRUE(target.waitForBytes(2 * 144, 20s));
    StartedProgram waiter(MIBBET_SEND, args(p.waiter, true), bounded());
    // It may, rarely, find the device free in the moment between two of
    // the holder's transmissions and never wait: then there is no order to
    // check, only whole transmissions.
    std::optional<VirtualSerial::Clock::time_point> inLine;
    if (waiter.waitForError(kWaiting, 20s))
        inLine = VirtualSerial::Clock::now();
    const ProgramRun waited = waiter.finish();
    const ProgramRun held = holder.finish();
    ASSERT_EQ(waited.status, 0) << waited.err;
    ASSERT_EQ(held.status, 0) << held.err;
    // Both have ended; their last frames may still be on their way.
    ASSERT_TRUE(target.waitForBytes(static_cast<std::size_t>(p.holderTransmissions + p.waiterTransmissions) * 144, 5s));

    const std::vector<Heard> heard = transmissions(target, 1s);
    std::size_t waiterAt = heard.size();
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].frames, 12) << "transmission " << i << " is not whole";
        EXPECT_TRUE(heard[i].code == p.holderCode || heard[i].code == p.waiterCode) << "a stray frame";
        if (heard[i].code == p.waiterCode && waiterAt == heard.size())
            waiterAt = i;
    }
    ASSERT_LT(waiterAt, heard.size()) << "the waiter's frames never came";
    // Between the waiter standing in line and its own first frame, at most
    // the holder's transmission in progress then (whose first frame comes
    // a delay after it took the device, so perhaps after that moment).
    int holderAfter = 0;
    for (std::size_t i = 0; inLine && i < waiterAt; ++i)
        holderAfter += heard[i].first > *inLine ? 1 : 0;
    EXPECT_LE(holderAfter, 1) << "the holder went on sending while the waiter stood in line";
    int waiterHeard = 0;
    for (const Heard& h : heard)
        waiterHeard += h.code == p.waiterCode ? 1 : 0;
    EXPECT_EQ(waiterHeard, p.waiterTransmissions);
    // And the holder went on after it: it was not cut short either.
    EXPECT_GT(heard.size(), waiterAt + p.waiterTransmissions) << "the holder never sent again";
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Sharing,
    testing::Values(Pairing{"SenderDuringALongRoutine", {"long"}, {"dance"}, 6, 20, 9, 1},
                    Pairing{"RoutineDuringASequence", {"sing", "sing", "sing", "sing", "sing", "sing", "sing", "sing"},
                            {"short"}, 6, 8, 9, 2},
                    Pairing{"SequenceDuringALongRoutine", {"long"}, {"dance", "dance"}, 6, 20, 9, 2}),
    [](const testing::TestParamInfo<Pairing>& p) { return p.param.name; });

class ManyWaiting : public testing::TestWithParam<int> {};

// Two or three programs standing in line when the holder's transmission
// ends all have their turns before the holder sends again, whatever order
// they queued in and whatever their process ids.
TEST_P(ManyWaiting, EveryWaiterHasItsTurnBeforeTheHolderGoesOn)
{
    const int count = GetParam();
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nlong = [\"sing x20\"]\n"));
    const std::vector<std::string> base = {"--routines", dir.file("r.toml"), "--device", target.path(), "--delay", "40"};
    const auto with = [&](std::vector<std::string> words) {
        words.insert(words.begin(), base.begin(), base.end());
        return words;
    };
    StartedProgram holder(MIBBET_SEND, with({"long"}), bounded());
    ASSERT_TRUE(target.waitForBytes(2 * 144, 20s));
    const std::vector<std::string> codes = {"dance", "party", "sleep"};
    // Started in one order and queued in the other, so that the oldest in
    // line has the highest process id: each waits for its file, then
    // becomes the sender under the same pid.
    std::vector<std::unique_ptr<StartedProgram>> waiters;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> args = {"-c",
                                         "n=0; while [ ! -e \"$0\" ] && [ $n -lt 2000 ]; do sleep 0.01; n=$((n+1)); done; "
                                         "exec \"$@\"",
                                         dir.file("go" + std::to_string(i))};
        if (std::string(MIBBET_EMULATOR).size() > 0)
            args.push_back(MIBBET_EMULATOR);
        args.push_back(MIBBET_SEND);
        for (const std::string& word : with({"-v", codes[static_cast<std::size_t>(i)]}))
            args.push_back(word);
        RunOptions shell = bounded();
        shell.emulator.clear(); // the shell is this machine's; the sender runs under the emulator
        waiters.push_back(std::make_unique<StartedProgram>("/bin/sh", args, shell));
    }
    bool allInLine = true;
    for (int i = count - 1; i >= 0; --i) {
        ASSERT_TRUE(writeFile(dir.file("go" + std::to_string(i)), ""));
        allInLine = waiters[static_cast<std::size_t>(i)]->waitForError(kWaiting, 20s) && allInLine;
    }
    const VirtualSerial::Clock::time_point inLine = VirtualSerial::Clock::now();
    for (auto& waiter : waiters)
        EXPECT_EQ(waiter->finish().status, 0);
    EXPECT_EQ(holder.finish().status, 0);
    ASSERT_TRUE(target.waitForBytes(static_cast<std::size_t>(20 + count) * 144, 5s));
    const std::vector<Heard> heard = transmissions(target, 1s);
    std::size_t lastWaiter = 0;
    int waitersHeard = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].frames, 12) << "transmission " << i << " is not whole";
        if (heard[i].code != kIrSing) {
            lastWaiter = i;
            ++waitersHeard;
        }
    }
    EXPECT_EQ(waitersHeard, count);
    // One found the device free between two transmissions and never
    // waited: no order to check then.
    if (!allInLine)
        return;
    int holderAfter = 0;
    for (std::size_t i = 0; i < lastWaiter; ++i)
        holderAfter += heard[i].code == kIrSing && heard[i].first > inLine ? 1 : 0;
    EXPECT_LE(holderAfter, 1) << "the holder went on sending while programs stood in line";
}

INSTANTIATE_TEST_SUITE_P(Waiters, ManyWaiting, testing::Values(2, 3));

} // namespace
