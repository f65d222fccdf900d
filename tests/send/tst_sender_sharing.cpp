// Two real senders contending for one line: a program that is waiting when
// a transmission ends is the next to transmit, however many more the
// holder has to send, and every transmission stays whole.

#include "frame_bytes.h"
#include "line_transmissions.h"

#include "capture.h"
#include "run_program.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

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

} // namespace
