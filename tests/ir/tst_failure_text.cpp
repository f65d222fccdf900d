// The words for a failed transmission, as the sender prints them and the
// panel's box shows them.

#include "ir/defaults.h"
#include "ir/failure_text.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// One row of the table below. The result is filled in by hand, so no transmission runs:
// {IrStep::Write, ENOSPC, 3, 0} on "/dev/full" has to come out as "write failed after 3 of 12
// frames" with the system's words for ENOSPC behind it.
struct TextCase {
    const char* name;
    const char* device;
    IrResult result;
    const char* text;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TextCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailureText : public testing::TestWithParam<TextCase> {};

} // namespace

// Compares the whole text, so a change of wording, punctuation or escaping in irFailureText() has
// to be made in the table as well.
TEST_P(FailureText, NamesTheDeviceAsTypedAndTheReason)
{
    const TextCase& c = GetParam();
    EXPECT_EQ(irFailureText(c.device, c.result), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureText,
    testing::Values(
        TextCase{"Missing", "/dev/nothing", {IrStep::Access, ENOENT, 0, 0}, "/dev/nothing: No such file or directory"},
        TextCase{"RefusedByDevicePolicy", "/dev/ttyS1", {IrStep::Open, EPERM, 0, 0},
                 "/dev/ttyS1: Operation not permitted (the system refuses this device to the program; under a systemd "
                 "unit, its DeviceAllow= must name it)"},
        // Outside /dev: a capture file, which is never made by sending.
        TextCase{"MissingCaptureFile", "cap", {IrStep::Access, ENOENT, 0, 0},
                 "cap: No such file or directory (to capture the frames in a file, create it first)"},
        // Under /tmp, most likely a pseudo-terminal's link whose maker has
        // not started yet.
        TextCase{"MissingLinkUnderTmp", "/tmp/ir-out", {IrStep::Access, ENOENT, 0, 0},
                 "/tmp/ir-out: No such file or directory (a pseudo-terminal's link appears only once the program that "
                 "makes it, such as socat, runs; to capture the frames in a file, create it first)"},
        TextCase{"Directory", "/tmp", {IrStep::Open, EISDIR, 0, 0}, "/tmp: Is a directory"},
        TextCase{"WriteFailed", "/dev/full", {IrStep::Write, ENOSPC, 3, 0},
                 "/dev/full: write failed after 3 of 12 frames: No space left on device"},
        TextCase{"ReaderLeft", "/tmp/fifo", {IrStep::Write, EPIPE, 2, 0},
                 "/tmp/fifo: write failed after 2 of 12 frames: Broken pipe"},
        TextCase{"Stalled", "/dev/pts/9", {IrStep::Stalled, ETIMEDOUT, 0, 0},
                 "/dev/pts/9: write failed after 0 of 12 frames: device is not taking data"},
        TextCase{"Busy", "/dev/ttyS2", {IrStep::Busy, EWOULDBLOCK, 0, 0},
                 "/dev/ttyS2: device is busy: another program is sending to it"},
        TextCase{"PathTooLong", "", {IrStep::PathTooLong, ENAMETOOLONG, 0, 0},
                 "device path is longer than 4095 bytes"},
        TextCase{"EmptyPath", "", {IrStep::Access, ENOENT, 0, 0}, "empty device path"},
        TextCase{"RegularFileWithData", "notes.txt", {IrStep::HoldsData, EEXIST, 0, 0},
                 "notes.txt: is a regular file that holds other data; not writing to it"},
        TextCase{"LockFailed", "/dev/ttyS2", {IrStep::Lock, EBADF, 0, 0},
                 "/dev/ttyS2: cannot lock the device: Bad file descriptor"},
        TextCase{"DeleteEscaped", "/dev/tty\x7f", {IrStep::Access, ENOENT, 0, 0}, "/dev/tty\\x7F: No such file or directory"},
        TextCase{"NotUtf8Escaped", "/dev/tty-\xfc\xed\xa0\x80", {IrStep::Access, ENOENT, 0, 0},
                 "/dev/tty-\\xFC\\xED\\xA0\\x80: No such file or directory"},
        TextCase{"Utf8KeptAsItIs", "/dev/tty-\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", {IrStep::Access, ENOENT, 0, 0},
                 "/dev/tty-\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80: No such file or directory"},
        TextCase{"ControlCharactersEscaped", "/dev/\x1b[31mtty", {IrStep::Access, ENOENT, 0, 0},
                 "/dev/\\x1B[31mtty: No such file or directory"},
        TextCase{"BackslashDoubledSoEscapesStayReadable", "/dev/a\\b", {IrStep::Access, ENOENT, 0, 0},
                 "/dev/a\\\\b: No such file or directory"}),
    [](const testing::TestParamInfo<TextCase>& p) { return p.param.name; });

// Both calls get the same hand-made ENXIO result and differ only in the path, so the extra words
// must come from a look at the node itself. That is why a real FIFO has to exist here.
TEST(FailureTextOf, FifoWithoutReaderSaysNothingIsReadingIt)
{
    ScratchDir dir;
    const std::string fifo = dir.file("ir");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(irFailureText(fifo, IrResult{IrStep::Open, ENXIO, 0, 0}),
              fifo + ": No such device or address (it is a FIFO and nothing is reading it)");
    // A serial node without hardware behind it is no FIFO.
    EXPECT_EQ(irFailureText("/dev/null", IrResult{IrStep::Open, ENXIO, 0, 0}), "/dev/null: No such device or address");
}

TEST(FailureTextOf, PermissionNamesTheGroupAndWhetherMembershipHelps)
{
    ScratchDir dir;
    const std::string groupWritable = dir.file("rw");
    const std::string groupReadOnly = dir.file("ro");
    ASSERT_TRUE(writeFile(groupWritable, "") && writeFile(groupReadOnly, ""));
    ASSERT_EQ(chmod(groupWritable.c_str(), 0660), 0);
    ASSERT_EQ(chmod(groupReadOnly.c_str(), 0640), 0);
    // A capture file is named a file, and its owner is who can help.
    const std::string fix = irFailureText(groupWritable, IrResult{IrStep::Access, EACCES, 0, 0});
    EXPECT_EQ(fix.rfind(groupWritable + ": Permission denied (the file belongs to group '", 0), 0u) << fix;
    EXPECT_NE(fix.find("the usual fix is membership of it: sudo usermod -aG "), std::string::npos) << fix;
    const std::string noFix = irFailureText(groupReadOnly, IrResult{IrStep::Access, EACCES, 0, 0});
    EXPECT_NE(noFix.find("which may not write to it either; its owner can allow it with chmod"), std::string::npos)
        << noFix;
    EXPECT_EQ(noFix.find("usermod"), std::string::npos) << noFix;
}

// A device node that only root may write (a port udev left to root): the
// way to let a user write to it is a udev rule, not a group to join.
TEST(FailureTextOf, ADeviceOnlyRootMayWriteSaysAUdevRuleCanGiveIt)
{
    ScratchDir dir;
    const std::string node = dir.file("ttyIR0");
    if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "making a device node needs root";
    ASSERT_EQ(chown(node.c_str(), 0, 0), 0);
    const std::string text = irFailureText(node, IrResult{IrStep::Access, EACCES, 0, 0});
    EXPECT_EQ(text, node + ": Permission denied (the device belongs to group 'root', which may not write to it either; "
                           "a udev rule can give it to a group whose members may, such as dialout)");
}

// Where the ports are, said only when a port named is missing: the default
// one names --device too.
TEST(FailureTextOf, AMissingPortSaysWhereThePortsAreListed)
{
    // Kept in one place because two of the expected hints contain it. The hint needs both ENOENT
    // and a path that looks like a port: EACCES on the same path and ENOENT on "capture.bin" each
    // give an empty string.
    const std::string lists = "'mibbet-send --ports' lists this machine's ports";
    EXPECT_EQ(irMissingPortHint(kIrDefaultDevice, ENOENT), " (the default port; " + lists + ", and --device chooses one)");
    EXPECT_EQ(irMissingPortHint("/dev/ttyUSB7", ENOENT), " (" + lists + ")");
    EXPECT_EQ(irMissingPortHint("/dev/ttyUSB7", EACCES), "");
    EXPECT_EQ(irMissingPortHint("capture.bin", ENOENT), "") << "a capture file to be is no port";
}

// Outside /tmp, a missing path beside a link to a pseudo-terminal is most
// likely that link's twin, whose maker has not started; beside none, it is
// a capture file to be.
TEST(FailureTextOf, AMissingPathBesideAPseudoTerminalsLinkSaysHowLinksAppear)
{
    char folder[] = "/var/tmp/mibbet-links-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string missing = std::string(folder) + "/ir-out";
    const IrResult result{IrStep::Access, ENOENT, 0, 0};
    EXPECT_EQ(irFailureText(missing, result), missing + ": No such file or directory (to capture the frames in a file, "
                                                         "create it first)");
    const std::string twin = std::string(folder) + "/ir-in";
    ASSERT_EQ(symlink("/dev/pts/7", twin.c_str()), 0);
    EXPECT_EQ(irFailureText(missing, result),
              missing + ": No such file or directory (a pseudo-terminal's link appears only once the program that makes "
                        "it, such as socat, runs; to capture the frames in a file, create it first)");
    unlink(twin.c_str());
    rmdir(folder);
}
