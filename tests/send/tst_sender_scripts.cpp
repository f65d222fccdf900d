// mibbet-send at the end of a pipe: commands from standard input, sent as
// their lines arrive, bad words reported by line and skipped, and the
// verbose report of each transmission.

#include "ir/frames.h"

#include "frame_bytes.h"

#include "run_program.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Runs the real mibbet-send and checks its exit status, its standard error and the bytes that
// reach the target, first for commands piped in and then for the verbose report. A test opens a
// VirtualSerial or names another target, runs the program, and compares. One transmission is
// twelve frames of twelve bytes, 144 in all, so the byte counts waited for are multiples of that.
// The wait comes before the comparison because the last bytes may still be on their way when the
// sender has ended.
RunOptions withInput(const std::string& text)
{
    RunOptions options;
    options.stdinText = text;
    options.emulator = MIBBET_EMULATOR;
    return options;
}

} // namespace

TEST(SenderStdin, BadWordIsReportedByLineSkippedAndGivesExitTwo)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    const ProgramRun r = runProgram(MIBBET_SEND, {"--device", target.path(), "--delay", "40", "-"},
                                    withInput("dance\n  jump 3\n\n17 SING"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "mibbet-send: line 2: unknown command 'jump': a command is a name (sleep, party, sing, dance, name, sneeze), a code from 0 to 15, or a routine's name\n"
                     "mibbet-send: line 4: command code 17 is out of range (0-15)\n");
    ASSERT_TRUE(target.waitForBytes(432, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9, 3, 6}));
}

TEST(SenderStdin, FailedTransmissionDoesNotEndTheLoop)
{
    const ProgramRun r = runProgram(MIBBET_SEND, {"--device", "/dev/full", "--delay", "40", "-"}, withInput("dance sing\n"));
    EXPECT_EQ(r.status, 1);
    // The same message twice is the proof that sing was still tried after dance had failed.
    EXPECT_EQ(r.err, "mibbet-send: /dev/full: write failed after 0 of 12 frames: No space left on device\n"
                     "mibbet-send: /dev/full: write failed after 0 of 12 frames: No space left on device\n");
}

TEST(SenderStdin, EachLineIsSentAsSoonAsItArrives)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    // The second line comes 3 s after the first; the first must not wait for it.
    // $2 is the emulator of a cross build, empty otherwise.
    const std::string pipeline = "(echo dance; sleep 3; echo sing) | $2 \"$0\" --device \"$1\" --delay 40 -";
    // With sh -c the first argument after the script is $0, so the sender is $0, the device $1 and
    // the emulator $2. $2 stays unquoted so that an empty one vanishes instead of becoming an
    // empty command name.
    StartedProgram shell("/bin/sh", {"-c", pipeline, MIBBET_SEND, target.path(), MIBBET_EMULATOR});
    // Dance takes about 12 * 40 = 480 ms, so 2500 ms leaves room for a slow start yet ends before
    // the second line is written at 3 s.
    EXPECT_TRUE(target.waitForBytes(144, 2500ms)) << "dance waited for the end of the input";
    const ProgramRun r = shell.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(target.waitForBytes(288, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9, 6}));
}

TEST(SenderVerbose, SaysWhatWentOutAfterEachTransmission)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    const ProgramRun r =
        runProgram(MIBBET_SEND, {"-v", "--device", target.path(), "--delay", "40", "dance", "3"}, withInput(""));
    EXPECT_EQ(r.status, 0);
    // regex_match has to cover the whole of standard error, so an extra line fails the test too. A
    // command given by name is reported with name and code, one given as a number only as its
    // code.
    const std::regex expected("mibbet-send: sent dance \\(9\\) to " + target.path()
                              + ": 12 frames in ([0-9]+) ms at [a-z -]+ priority[a-z ()-]*\n"
                                "mibbet-send: sent code 3 to "
                              + target.path() + ": 12 frames in ([0-9]+) ms at [a-z -]+ priority[a-z ()-]*\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(r.err, match, expected)) << r.err;
    // Twelve pauses of 40 ms come before the last frame, so never less.
    EXPECT_GE(std::stoi(match[1]), 480);
    EXPECT_GE(std::stoi(match[2]), 480);
}

TEST(SenderStdin, WordWithANulByteIsABadWordNotTheEndOfTheLine)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    const ProgramRun r = runProgram(MIBBET_SEND, {"--device", target.path(), "--delay", "40", "-"},
                                    withInput(std::string("dance\0sing\n\0sing\nsneeze\n", 23)));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "mibbet-send: line 1: unknown command 'dance\\x00sing': a command is a name (sleep, party, sing, dance, name, sneeze), a code from 0 to 15, or a routine's name\n"
                     "mibbet-send: line 2: unknown command '\\x00sing': a command is a name (sleep, party, sing, dance, name, sneeze), a code from 0 to 15, or a routine's name\n");
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({14}));
}

TEST(SenderStdin, BadWordWinsOverAFailedTransmissionAndBothAreReported)
{
    // Dance fails with what would be exit 1, then jump is a bad word with exit 2. The messages
    // keep the order of the lines, while the status is 2 although the bad word came last.
    const ProgramRun r = runProgram(MIBBET_SEND, {"--device", "/dev/full", "--delay", "40", "-"}, withInput("dance\njump\n"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "mibbet-send: /dev/full: write failed after 0 of 12 frames: No space left on device\n"
                     "mibbet-send: line 2: unknown command 'jump': a command is a name (sleep, party, sing, dance, name, sneeze), a code from 0 to 15, or a routine's name\n");
}

TEST(SenderStdin, ReadErrorIsAFailureWithTheSystemsReason)
{
    struct Case {
        const char* redirect;
        const char* reason;
    };
    // Opening a directory for reading succeeds and only the read fails, whereas <&- starts the
    // sender with no descriptor 0 at all.
    for (const Case& c : {Case{"< /", "standard input: Is a directory"}, Case{"<&-", "standard input: Bad file descriptor"}}) {
        // $1 is the emulator of a cross build, empty otherwise.
        const std::string command = "$1 \"$0\" --device /dev/null - " + std::string(c.redirect);
        // No emulator is set here, since the program started is the shell; the sender gets it
        // through $1 instead.
        RunOptions options;
        options.limit = 10s;
        const ProgramRun r = runProgram("/bin/sh", {"-c", command, MIBBET_SEND, MIBBET_EMULATOR}, options);
        EXPECT_EQ(r.status, 1) << c.redirect << ": " << r.err;
        EXPECT_EQ(r.err, std::string("mibbet-send: ") + c.reason + "\n") << c.redirect;
    }
}

TEST(SenderVerbose, SaysWhenTheLineSettingsWereNotApplied)
{
    // A writable array, because mkstemp puts the chosen name over the X's. The file it creates
    // stays empty, which the sender accepts as a capture.
    char path[] = "/tmp/mibbet-capture-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const ProgramRun r = runProgram(MIBBET_SEND, {"-v", "--device", path, "--delay", "40", "dance"}, withInput(""));
    unlink(path);
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 is a test for a prefix: the time and the priority that follow differ
    // from run to run.
    EXPECT_EQ(r.err.rfind(std::string("mibbet-send: ") + path + ": not a terminal: line settings not applied\n"
                              + "mibbet-send: sent dance (9) to " + path + ": 12 frames in ",
                          0),
              0u)
        << r.err;
}
