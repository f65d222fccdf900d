#include "mqtt/machine_tag.h"
#include "mqtt/mqtt_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace {

struct IdCase {
    const char* name;
    const char* kind;
    std::string host;
    const char* device;
    std::optional<std::string> tag;
    std::string id;
};

class DefaultId : public testing::TestWithParam<IdCase> {};

TEST_P(DefaultId, IsMadeOfKindHostDeviceAndTag)
{
    const IdCase& c = GetParam();
    const std::string id = defaultMqttId(c.kind, c.host, c.device, c.tag);
    EXPECT_EQ(id, c.id);
    EXPECT_TRUE(isMqttId(id)) << id;
}

INSTANTIATE_TEST_SUITE_P(
    Ids, DefaultId,
    testing::Values(
        IdCase{"Tagged", "mibbet", "raspberrypi", "/dev/ttyUSB0", "1a2b3c4d", "mibbet_raspberrypi_ttyusb0_1a2b3c4d"},
        IdCase{"Listener", "mibbet_listen", "Kitchen.lan", "/dev/ttyS2", "00ff00ff",
               "mibbet_listen_kitchen_lan_ttys2_00ff00ff"},
        // A machine without an id keeps the id it always had.
        IdCase{"NoMachineId", "mibbet", "kitchen", "/dev/ttyS2", std::nullopt, "mibbet_kitchen_ttys2"},
        // A long host name gives way: the tag that keeps ids apart stays whole.
        IdCase{"LongHostKeepsTheTag", "mibbet", std::string(80, 'h'), "/dev/ttyS2", "deadbeef",
               "mibbet_" + std::string(48, 'h') + "_deadbeef"},
        IdCase{"LongHostWithoutTag", "mibbet", std::string(80, 'h'), "/dev/ttyS2", std::nullopt,
               "mibbet_" + std::string(57, 'h')}),
    [](const testing::TestParamInfo<IdCase>& p) { return std::string(p.param.name); });

std::string machineId()
{
    std::ifstream file("/etc/machine-id");
    std::string id;
    std::getline(file, id);
    return id;
}

// The tag is the same on every call and shows nothing of the machine's id.
TEST(MachineTag, IsStableHexAndNotTheMachineIdItself)
{
    const std::string id = machineId();
    if (id.size() != 32)
        GTEST_SKIP() << "this machine has no machine id";
    const std::optional<std::string> tag = machineTag();
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->size(), 8u);
    EXPECT_EQ(tag->find_first_not_of("0123456789abcdef"), std::string::npos) << *tag;
    EXPECT_EQ(machineTag(), tag);
    EXPECT_EQ(id.find(*tag), std::string::npos) << "the tag is a piece of the machine id";
}

} // namespace
