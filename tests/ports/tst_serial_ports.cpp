// Port discovery against a small sysfs and /dev tree of the test's own.

#include "ports/serial_ports.h"
#include "send/ports_text.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds a small imitation of /sys and /dev in a scratch directory and checks which ports
// findSerialPorts() finds there and how portsText() words them. SetUp() fills the tree before each
// FakeMachine test through addTty() and addNode(), which both rest on makeDirs(). The test about
// permissions asks as user nobody in a child process, since file modes do not hold root back.
void makeDirs(const std::string& path)
{
    std::string sofar;
    // Makes one level per round: for "/a/b" first "/a", then, when no slash is left, the whole
    // path. Levels that already exist make mkdir() fail, which is ignored, so paths may overlap.
    for (std::size_t at = 0; at != std::string::npos;) {
        at = path.find('/', at + 1);
        sofar = path.substr(0, at);
        mkdir(sofar.c_str(), 0755);
    }
}

// A tty as the kernel shows it: its class entry, its device with a driver,
// and the UART type where the 8250 driver gives one.
void addTty(const std::string& root, const std::string& name, const std::string& driver, const char* type = nullptr)
{
    const std::string entry = root + "/sys/class/tty/" + name;
    makeDirs(entry);
    // Without a driver the entry gets no device link at all.
    if (!driver.empty()) {
        const std::string device = root + "/sys/devices/" + name;
        const std::string drivers = root + "/sys/bus/drivers/" + driver;
        makeDirs(device);
        makeDirs(drivers);
        symlink(device.c_str(), (entry + "/device").c_str());
        symlink(drivers.c_str(), (device + "/driver").c_str());
    }
    if (type != nullptr)
        writeFile(entry + "/type", std::string(type) + "\n");
}

void addNode(const std::string& root, const std::string& name, mode_t mode)
{
    makeDirs(root + "/dev");
    const std::string node = root + "/dev/" + name;
    writeFile(node, "");
    // Sets the mode exactly, whatever the umask left. An ordinary file stands in for the device
    // node, as its mode and group are what the tests look at.
    chmod(node.c_str(), mode);
}

class FakeMachine : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string& r = dir.path();
        addTty(r, "ttyS0", "serial8250", "4");
        addTty(r, "ttyS1", "serial8250", "0"); // an empty slot
        addTty(r, "ttyUSB0", "ftdi_sio");
        addTty(r, "ttyACM0", "cdc_acm");
        addTty(r, "ttyAMA0", "uart-pl011");
        addTty(r, "ttymxc1", "imx-uart");
        // Has no driver, just like tty1 below, yet is expected in the list.
        addTty(r, "ircomm0", "");
        addTty(r, "tty1", "");    // a virtual console
        addTty(r, "console", "");
        addTty(r, "ptmx", "");
        for (const char* node : {"ttyS0", "ttyS1", "ttyACM0", "ttyAMA0", "ttymxc1", "ircomm0"})
            addNode(r, node, 0660);
        // The group may read but not write, so joining it would not help; this leads to the advice
        // about a udev rule.
        addNode(r, "ttyUSB0", 0640);
        makeDirs(r + "/dev/serial/by-id");
        // Relative to by-id, so "../../ttyUSB0" ends at the node in this tree's own /dev.
        symlink("../../ttyUSB0", (r + "/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0").c_str());
    }

    // Each test gets a fixture of its own and so a fresh tree.
    ScratchDir dir;
};

} // namespace

TEST_F(FakeMachine, ListsRealPortsWithWhatTheyAreAndLeavesOutTheRest)
{
    const std::vector<SerialPort> ports = findSerialPorts(dir.path());
    std::vector<std::string> seen;
    for (const SerialPort& port : ports)
        seen.push_back(port.device + " " + port.kind);
    // The devices come without the scratch root in front, in byte order: capitals sort before
    // small letters, which puts ttymxc1 last.
    EXPECT_EQ(seen, (std::vector<std::string>{"/dev/ircomm0 IrCOMM", "/dev/ttyACM0 cdc_acm", "/dev/ttyAMA0 uart-pl011",
                                              "/dev/ttyS0 16550A", "/dev/ttyUSB0 ftdi_sio", "/dev/ttymxc1 imx-uart"}));
    for (const SerialPort& port : ports) {
        if (port.device == "/dev/ttyUSB0")
            EXPECT_EQ(port.alias, "/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
        else
            EXPECT_EQ(port.alias, "") << port.device;
    }
}

TEST_F(FakeMachine, SaysWhoMayWriteAndTheFixWhereMembershipHelps)
{
    const int outcome = runAsNobody([&] {
        const std::string text = portsText(findSerialPorts(dir.path()));
        const bool groupWritable = text.find("/dev/ttyS0  16550A  group root  not writable: the device belongs to group "
                                             "'root'; the usual fix is membership of it: sudo usermod -aG root")
                                   != std::string::npos;
        const bool readOnlyForGroup =
            text.find("/dev/ttyUSB0  ftdi_sio  /dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0  group root  not "
                      "writable: the device belongs to group 'root', which may not write to it either; a udev rule "
                      "can give it to a group whose members may, such as dialout")
            != std::string::npos;
        // An expectation that failed in the child would not reach the parent, so the verdict
        // travels as the exit status.
        return groupWritable && readOnlyForGroup ? 0 : 1;
    });
    if (outcome == -1)
        GTEST_SKIP() << "cannot run as user nobody here";
    // The text printed on failure is made anew by the parent's user, so its words on write access
    // may differ from what nobody saw.
    EXPECT_EQ(outcome, 0) << portsText(findSerialPorts(dir.path()));
}

TEST(NoMachine, NoPortsIsAnEmptyList)
{
    ScratchDir dir;
    EXPECT_TRUE(findSerialPorts(dir.path()).empty());
    // No ports give no text at all, not even a heading.
    EXPECT_EQ(portsText({}), "");
}
