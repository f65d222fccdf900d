// Ctrl-C and SIGTERM reach the real sender in the middle of a transmission,
// or while it waits for the device: what is on the line stays whole,
// nothing goes out after it, and the sender says what was not sent.

#include "frame_bytes.h"

#include "capture.h"
#include "hostile_targets.h"
#include "run_program.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace {

RunOptions bounded(std::optional<std::string> input = std::nullopt)
{
    RunOptions options;
    options.limit = 30s;
    options.emulator = MIBBET_EMULATOR;
    options.stdinText = std::move(input);
    return options;
}

struct StopCase {
    const char* name;
    std::vector<std::string> words; // after --device PATH --delay 40
    std::optional<std::string> input;
    int signal;
    const char* says;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class SenderStop : public testing::TestWithParam<StopCase> {};

TEST_P(SenderStop, TheTransmissionInProgressFinishesAndNothingAfterIt)
{
    const StopCase& c = GetParam();
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    std::vector<std::string> args = {"--device", target.path(), "--delay", "40"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    StartedProgram sender(MIBBET_SEND, args, bounded(c.input));
    // Five of dance's twelve frames on the line, the rest still to come.
    ASSERT_TRUE(target.waitForBytes(5 * 12, 10s));
    sender.signal(c.signal);
    const ProgramRun r = sender.finish();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << "died of the signal";
    EXPECT_EQ(r.status, 128 + c.signal) << r.err;
    EXPECT_EQ(r.err, std::string("mibbet-send: ") + c.says + "\n");
    // The sender has ended: whatever it wrote has reached the line. Dance
    // whole, and neither sneeze nor any part of it.
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SenderStop,
    testing::Values(StopCase{"CtrlCBetweenCommands", {"dance", "sneeze"}, {}, SIGINT, "stopped after 1 of 2 commands"},
                    StopCase{"SigtermBetweenCommands", {"dance", "sneeze"}, {}, SIGTERM, "stopped after 1 of 2 commands"},
                    StopCase{"CtrlCOnTheOnlyCommand", {"dance"}, {}, SIGINT, "stopped after 1 of 1 command"},
                    StopCase{"CtrlCOnStandardInput", {"-"}, "dance sneeze\nsing\n", SIGINT,
                             "stopped after 1 command from standard input"},
                    StopCase{"SigtermOnStandardInput", {"-"}, "dance\nsneeze\n", SIGTERM,
                             "stopped after 1 command from standard input"}),
    [](const testing::TestParamInfo<StopCase>& p) { return p.param.name; });

// Waiting for a device another program holds is no transmission in
// progress: a stop ends the wait at once, and nothing is sent.
TEST(SenderStop, AStopWhileWaitingForTheDeviceSendsNothing)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    HeldLock other(target.path());
    ASSERT_TRUE(other.isHeld());
    StartedProgram sender(MIBBET_SEND, {"-v", "--device", target.path(), "--wait", "60", "dance", "sneeze"}, bounded());
    ASSERT_TRUE(sender.waitForError("waiting for another program to finish sending", 10s));
    sender.signal(SIGINT);
    const ProgramRun r = sender.finish();
    EXPECT_FALSE(r.timedOut) << "the stop did not end the wait";
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("mibbet-send: stopped after 0 of 2 commands\n"), std::string::npos) << r.err;
    other.release();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(target.bytes().empty());
}

} // namespace
