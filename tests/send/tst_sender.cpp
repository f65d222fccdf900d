// mibbet-send run as a real process, as a script would run it.

#include "ir/frames.h"

#include "capture.h"
#include "run_program.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using Outcome = ProgramRun;

// Runs the sender with args; as user nobody when asNobody is set, with
// standard output on stdoutPath when one is given, from program when one
// is given (a copy that user nobody can reach; the build folder may sit
// in a private home).
Outcome runSender(const std::vector<std::string>& args, bool asNobody = false, const char* stdoutPath = nullptr,
                  const std::string& program = MIBBET_SEND)
{
    RunOptions options;
    options.asNobody = asNobody;
    options.stdoutPath = stdoutPath;
    // In a cross build the sender runs under the same emulator as we do.
    options.emulator = MIBBET_EMULATOR;
    return runProgram(program, args, options);
}

// Counts line ends, not lines: a message without its final newline counts as 0, so the checks for
// one line also make sure that the newline is there.
std::size_t lineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST(Sender, SendsEachCommandInOrderToThePseudoTerminal)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    const Outcome r = runSender({"--device", target.path(), "--delay", "40", "DANCE", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Two commands of 12 frames with 12 bytes each are 288 bytes. At 40 ms a frame they take about
    // a second to send.
    ASSERT_TRUE(target.waitForBytes(288, 2s));
    const std::vector<std::uint8_t> bytes = target.bytes();
    ASSERT_EQ(bytes.size(), 288u);
    // Frames 0 to 11 belong to the first command and 12 to 23 to the second. Frame i starts at
    // byte 12 * i, so a single lost or added byte shifts what follows and fails the comparison.
    for (int i = 0; i < 24; ++i) {
        const IrFrame& expected = irFrame(i < 12 ? 9 : 3);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + 12 * i)) << "frame " << i;
    }
    const std::optional<termios> tio = target.lineSettings();
    ASSERT_TRUE(tio);
    // The line has to be at 9600 baud with two stop bits. CSTOPB is a flag among others, so it is
    // masked out before comparing.
    EXPECT_EQ(cfgetospeed(&*tio), B9600);
    EXPECT_EQ(tio->c_cflag & CSTOPB, CSTOPB);
}

// One run and how it must end. In the cases below status 0 is success, 1 a device that cannot be
// used and 2 a mistake on the command line. The arguments are owned strings, so a long path can be
// built in place.
struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* stderrHas; // nullptr: stderr must be empty
    std::size_t stderrLines;
};

void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.name;
}

class SenderExit : public testing::TestWithParam<ExitCase> {};

TEST_P(SenderExit, StatusAndOneLineMessage)
{
    const ExitCase& c = GetParam();
    const Outcome r = runSender(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.stderrHas == nullptr) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
        // The program's name has to open the message, so that a script's log shows where it came
        // from.
        EXPECT_EQ(r.err.rfind("mibbet-send: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(lineCount(r.err), c.stderrLines) << r.err;
}

// /dev/full can be opened but refuses what is written, which gives a write error without special
// hardware. The same device with the word "jump" ends in 2 and not 1, so the words are checked
// before anything is sent. After "--" the -1 is a command word and no longer an option, hence its
// different message. Options are also taken after commands, and a dry run succeeds on a path that
// does not exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, SenderExit,
    testing::Values(
        ExitCase{"MissingDevice", {"-d", "/nonexistent/ttyIR", "dance"}, 1,
                 "/nonexistent/ttyIR: No such file or directory", 1},
        ExitCase{"EmptyDeviceIsAUsageError", {"-d", "", "dance"}, 2, "mibbet-send: empty device path", 1},
        ExitCase{"Directory", {"-d", "/tmp", "dance"}, 1, "/tmp: Is a directory", 1},
        // One line only: the second command is never tried.
        ExitCase{"DeviceFullStopsAtFirstCommand", {"-d", "/dev/full", "--delay", "40", "dance", "sing"}, 1,
                 "/dev/full: write failed after 0 of 12 frames: No space left on device", 1},
        ExitCase{"UnknownCommand", {"-d", "/dev/full", "jump"}, 2, "unknown command 'jump'", 1},
        ExitCase{"CodeOutOfRange", {"16"}, 2, "out of range (0-15)", 1},
        ExitCase{"NegativeCode", {"--", "-1"}, 2, "unknown command '-1'", 1},
        ExitCase{"OptionsAfterCommands", {"--dry-run", "dance", "--delay", "50"}, 0, nullptr, 0},
        ExitCase{"DelayOutOfRange", {"--delay", "20", "dance"}, 2, "delay '20' is not a whole number of milliseconds from 40 to 300", 1},
        ExitCase{"DelayNotANumber", {"--delay", "x", "dance"}, 2, "not a whole number", 1},
        ExitCase{"PathTooLong", {"--device", std::string(4096, 'a'), "dance"}, 2, "longer than 4095 bytes", 1},
        ExitCase{"NoCommand", {}, 2, "try 'mibbet-send --help'", 1},
        ExitCase{"UnknownOption", {"--frobnicate"}, 2, "unknown option '--frobnicate'", 1},
        ExitCase{"DryRunOpensNothing", {"--dry-run", "-d", "/nonexistent/ttyIR", "sneeze"}, 0, nullptr, 0},
        ExitCase{"List", {"--list"}, 0, nullptr, 0},
        ExitCase{"Help", {"--help"}, 0, nullptr, 0}),
    [](const testing::TestParamInfo<ExitCase>& p) { return p.param.name; });

TEST(Sender, UsageErrorOpensNothing)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    // The good word comes first on purpose: a sender that worked through its words one at a time
    // would already have sent it.
    const Outcome r = runSender({"--device", target.path(), "dance", "twirl"});
    EXPECT_EQ(r.status, 2);
    // Gives bytes that were sent by mistake time to arrive; looking at once could find the buffer
    // empty and pass wrongly.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(target.bytes().empty()) << "dance went out before the bad word was seen";
}

TEST(Sender, DryRunPrintsFrameAndPlannedTiming)
{
    const Outcome r = runSender({"--dry-run", "--delay", "100", "dance", "15"});
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, one line for each command in the order given, each with 12 x
    // 100 = 1200 ms.
    EXPECT_EQ(r.out,
              "code 9 (dance): EF FF EF EF FF EF FF FF EF 00 00 00 x 12, 100 ms before each frame, 1200 ms in all\n"
              "code 15: EF FF FF FF FF EF EF EF EF 00 00 00 x 12, 100 ms before each frame, 1200 ms in all\n");
}

TEST(Sender, VersionAndListOnStdout)
{
    const Outcome version = runSender({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "mibbet-send " MIBBET_VERSION "\n");
    const Outcome list = runSender({"--list"});
    EXPECT_EQ(lineCount(list.out), 16u);
    EXPECT_NE(list.out.find("14  sneeze  EF FF FF FF EF EF EF EF FF 00 00 00"), std::string::npos) << list.out;
}

TEST(Sender, OutputThatCannotBeWrittenIsAFailure)
{
    // Standard output is buffered, so a full disk may show up no earlier than when the buffer is
    // flushed. A program that does not check this would end with 0 and leave a script with an
    // empty file.
    for (const char* option : {"--list", "--help", "--version"}) {
        const Outcome r = runSender({option}, false, "/dev/full");
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_EQ(r.err, "mibbet-send: standard output: No space left on device\n") << option;
    }
    const Outcome dry = runSender({"--dry-run", "dance"}, false, "/dev/full");
    EXPECT_EQ(dry.status, 1);
}

TEST(Sender, PermissionDeniedNamesTheGroupAndTheFix)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another group";
    const group* dialout = getgrnam("dialout");
    if (dialout == nullptr)
        GTEST_SKIP() << "no group 'dialout' on this system";
    ScratchDir dir;
    const std::string path = dir.file("ttyIR");
    ASSERT_TRUE(writeFile(path, ""));
    // Owner root and group dialout with mode 0660 leave user nobody without access, which is the
    // usual state of a serial port.
    ASSERT_EQ(chown(path.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);

    const std::string sender = dir.file("mibbet-send");
    ASSERT_TRUE(writeFile(sender, readFile(MIBBET_SEND)));
    // User nobody has to be able to read and run the copy, whatever mode it was created with.
    ASSERT_EQ(chmod(sender.c_str(), 0755), 0);

    const Outcome r = runSender({"-d", path, "dance"}, true, nullptr, sender);
    // Status 127 means that the run as nobody did not come about. It is asked first, because the
    // checks below would otherwise blame the sender.
    ASSERT_NE(r.status, 127) << "could not become user nobody";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(path + ": Permission denied"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("group 'dialout'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usermod -aG dialout"), std::string::npos) << r.err;
    EXPECT_EQ(lineCount(r.err), 1u);
    // The refused run must leave the file as empty as it was made.
    EXPECT_EQ(readFile(path), "");
}
