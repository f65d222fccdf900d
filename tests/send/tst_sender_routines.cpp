// Routines through the sender to a pseudo-terminal: the steps in order, the
// gaps the receiver sees, a stop by Ctrl-C, and the listing and plan.

#include "ir/frames.h"

#include "frame_bytes.h"
#include "line_transmissions.h"

#include "capture.h"
#include "run_program.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

RunOptions bounded(std::chrono::milliseconds limit = 30s)
{
    RunOptions options;
    options.limit = limit;
    options.emulator = MIBBET_EMULATOR;
    return options;
}

double msBetween(VirtualSerial::Clock::time_point a, VirtualSerial::Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

TEST(SenderRoutine, StepsInOrderAndTheGapIsPausePlusTheNextDelay)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\n"
                                              "hop = [\"dance\", \"pause 500ms\", \"sing x2\"]\n"
                                              "[routines.twice]\n"
                                              "delay = 60\n"
                                              "steps = [\"hop\", \"pause 250ms\", 3]\n"));
    const ProgramRun r = runProgram(MIBBET_SEND, {"--routines", dir.file("r.toml"), "--device", target.path(), "--delay",
                                                  "40", "-v", "sneeze", "twice"},
                                    bounded());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(target.waitForBytes(5 * 144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({14, 9, 6, 6, 3}));
    const std::vector<Heard> heard = transmissions(target, 100ms);
    ASSERT_EQ(heard.size(), 5u);
    // dance then sing: its pause plus sing's own delay, 500 + 60 ms; the two
    // sings back to back one delay apart; then 250 + 60 before code 3. The
    // margins allow for a loaded or emulated machine and still tell a pause
    // that runs before the commands, or none, from the right one.
    EXPECT_NEAR(msBetween(heard[1].last, heard[2].first), 560.0, 25.0);
    EXPECT_NEAR(msBetween(heard[2].last, heard[3].first), 60.0, 25.0);
    EXPECT_NEAR(msBetween(heard[3].last, heard[4].first), 310.0, 25.0);
    // The routine's length is the sum of its parts: four transmissions of
    // eleven intervals each, and the three gaps between them.
    EXPECT_NEAR(msBetween(heard[1].first, heard[4].last), 4 * 11 * 60 + 560 + 60 + 310, 50.0);
    EXPECT_NE(r.err.find("mibbet-send: twice: step 2 of 5 at 720 ms: pause 500 ms\n"), std::string::npos) << r.err;
}

TEST(SenderRoutine, CtrlCLetsTheTransmissionFinishEndsThePauseAndSaysHowFarItGot)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nlong = [\"party\", \"pause 600s\", \"sing\"]\n"));
    for (const int signal : {SIGINT, SIGTERM}) {
        target.clear();
        StartedProgram sender(MIBBET_SEND, {"--routines", dir.file("r.toml"), "--device", target.path(), "--delay", "40", "long"},
                              bounded());
        // Mid-transmission: the frames already there, the rest still to come.
        ASSERT_TRUE(target.waitForBytes(24, 10s));
        sender.signal(signal);
        const ProgramRun r = sender.finish();
        EXPECT_FALSE(r.timedOut) << "the pause did not end";
        EXPECT_EQ(r.status, 128 + signal) << r.err;
        EXPECT_EQ(r.err, "mibbet-send: long: stopped after 1 of 3 steps\n");
        ASSERT_TRUE(target.waitForBytes(144, 2s));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(target.bytes(), transmissionBytes({5})) << "a cut or a stray frame";
    }
}

TEST(SenderRoutine, ListDryRunCheckAndUnknownNames)
{
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nshow = [\"dance\", \"pause 2s\", \"sing x2\", \"party\"]\n"));
    const std::string file = dir.file("r.toml");
    const ProgramRun list = runProgram(MIBBET_SEND, {"--routines", file, "--list"}, bounded());
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("\nshow  4 steps, 5.36 s: dance (9); pause 2 s; sing (6) x2; party (5)\n"), std::string::npos)
        << list.out;
    const ProgramRun plan = runProgram(MIBBET_SEND, {"--routines", file, "--dry-run", "--delay", "40", "show"}, bounded());
    EXPECT_EQ(plan.status, 0);
    EXPECT_EQ(plan.out, "show: step 1 of 4 at 0 ms: dance (9) at 40 ms\n"
                        "show: step 2 of 4 at 480 ms: pause 2 s\n"
                        "show: step 3 of 4 at 2.48 s: sing (6) x2 at 40 ms\n"
                        "show: step 4 of 4 at 3.44 s: party (5) at 40 ms\n"
                        "show: 3.92 s in all\n");
    const ProgramRun check = runProgram(MIBBET_SEND, {"--routines", file, "--check-routines"}, bounded());
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out.rfind(file + ": 1 routine\nshow  4 steps", 0), 0u) << check.out;
    // A word that is no command and no routine, before anything is opened.
    const ProgramRun unknown = runProgram(MIBBET_SEND, {"--routines", file, "--device", "/dev/full", "dance", "jump"}, bounded());
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "mibbet-send: unknown command 'jump': a command is a name (sleep, party, sing, dance, name, sneeze), a code from 0 to 15, or a routine's name (try 'mibbet-send --help')\n");
    // A bad file: its place and what was expected, and exit 2 before a byte.
    ASSERT_TRUE(writeFile(dir.file("bad.toml"), "[routines]\nshow = [\"dance\", \"pause 2\"]\n"));
    const ProgramRun bad = runProgram(MIBBET_SEND, {"--routines", dir.file("bad.toml"), "--device", "/dev/full", "dance"}, bounded());
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("mibbet-send: " + dir.file("bad.toml") + ":2:18: expected a pause", 0), 0u) << bad.err;
}

TEST(SenderRoutine, RoutinesOnStandardInputAndFromTheUsersConfiguration)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("mibbet").c_str(), 0700), 0);
    ASSERT_TRUE(writeFile(dir.file("mibbet/routines.toml"), "[routines]\nduo = [\"name\", \"pause 1ms\", \"sleep\"]\n"));
    // $1 is the emulator of a cross build, empty otherwise.
    const std::string command = "printf 'duo\\nsneeze\\n' | XDG_CONFIG_HOME=\"$2\" $1 \"$0\" --device \"$3\" --delay 40 -";
    RunOptions shell = bounded();
    shell.emulator.clear(); // the shell is the build machine's; it starts the emulator itself
    const ProgramRun r = runProgram("/bin/sh", {"-c", command, MIBBET_SEND, MIBBET_EMULATOR, dir.path(), target.path()},
                                    shell);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(target.waitForBytes(3 * 144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({11, 0, 14}));
}

// A broken file in the default place costs its routines only: a plain
// command goes out with one warning, a routine's word fails with the
// file's own error.
TEST(SenderRoutine, ABrokenDefaultFileBlocksNoPlainCommand)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("mibbet").c_str(), 0700), 0);
    const std::string file = dir.file("mibbet/routines.toml");
    ASSERT_TRUE(writeFile(file, "[routines]\nshow = [\"dance\", \"pause 2\"]\n"));
    const std::string error = file + ":2:18: expected a pause as a decimal number and ms or s, such as \"pause 500ms\" or "
                                     "\"pause 2s\", not \"pause 2\"";
    // $1 is the emulator of a cross build, empty otherwise.
    const auto run = [&](const std::string& word) {
        const std::string command = "XDG_CONFIG_HOME=\"$2\" exec $1 \"$0\" --device \"$3\" --delay 40 \"$4\"";
        RunOptions shell = bounded();
        shell.emulator.clear();
        return runProgram("/bin/sh", {"-c", command, MIBBET_SEND, MIBBET_EMULATOR, dir.path(), target.path(), word},
                          shell);
    };
    const ProgramRun plain = run("dance");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "mibbet-send: warning: " + error + "; sending without routines\n");
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    const ProgramRun routine = run("show");
    EXPECT_EQ(routine.status, 2);
    EXPECT_EQ(routine.err, "mibbet-send: warning: " + error + "; sending without routines\nmibbet-send: " + error
                               + " (try 'mibbet-send --help')\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));
}

TEST(SenderRoutine, AStopBetweenTheRepeatsOfAStepSaysHowManyWentOut)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nlong = [\"sing x20\"]\n"));
    StartedProgram sender(MIBBET_SEND, {"--routines", dir.file("r.toml"), "--device", target.path(), "--delay", "40", "long"},
                          bounded());
    // In the third transmission.
    ASSERT_TRUE(target.waitForBytes(2 * 144 + 24, 10s));
    sender.signal(SIGINT);
    const ProgramRun r = sender.finish();
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.err, "mibbet-send: long: stopped in step 1 of 1, after 3 of 20 transmissions\n");
    ASSERT_TRUE(target.waitForBytes(3 * 144, 2s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(target.bytes(), transmissionBytes({6, 6, 6}));
}

TEST(SenderRoutine, AFifoOrADeepChainInTheFilesPlaceIsRefusedAtOnce)
{
    ScratchDir dir;
    const std::string fifo = dir.file("fifo.toml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const ProgramRun fromFifo = runProgram(MIBBET_SEND, {"--routines", fifo, "--check-routines"}, bounded(10s));
    EXPECT_FALSE(fromFifo.timedOut) << "waited for a writer";
    EXPECT_EQ(fromFifo.status, 2);
    EXPECT_EQ(fromFifo.err, "mibbet-send: " + fifo + ": not a regular file\n");

    std::string chain = "[routines]\n";
    for (int i = 1; i < 30000; ++i)
        chain += "r" + std::to_string(i) + " = [\"r" + std::to_string(i + 1) + "\"]\n";
    chain += "r30000 = [\"dance\"]\n";
    ASSERT_TRUE(writeFile(dir.file("chain.toml"), chain));
    const ProgramRun deep = runProgram(MIBBET_SEND, {"--routines", dir.file("chain.toml"), "--check-routines"}, bounded(20s));
    EXPECT_EQ(deep.signal, 0) << "crashed";
    EXPECT_EQ(deep.status, 2);
    EXPECT_NE(deep.err.find(": routines nest more than 32 deep: "), std::string::npos) << deep.err;
}
