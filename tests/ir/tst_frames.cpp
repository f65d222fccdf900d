#include "ir/commands.h"
#include "ir/frames.h"

#include <gtest/gtest.h>

#include <algorithm>

static_assert(irFrames[9] == irFrameFromRule(9));

class FrameOfCode : public testing::TestWithParam<int> {};

TEST_P(FrameOfCode, StoredTableMatchesTheRule)
{
    const int code = GetParam();
    EXPECT_EQ(irFrames[code], irFrameFromRule(code));
}

TEST_P(FrameOfCode, LeadSymbolThenCodeBitsThenInverseThenZeroTrailer)
{
    const IrFrame& frame = irFrames[GetParam()];
    EXPECT_EQ(frame.size(), 12u);
    EXPECT_EQ(frame[0], 0xEF);
    for (int i = 0; i < 4; ++i) {
        const bool set = (GetParam() >> (3 - i)) & 1;
        EXPECT_EQ(frame[1 + i], set ? 0xFF : 0xEF) << "code bit " << 3 - i;
        EXPECT_NE(frame[1 + i], frame[5 + i]) << "inverse of bit " << 3 - i;
    }
    EXPECT_EQ(std::count(frame.begin() + 1, frame.begin() + 9, 0xFF), 4);
    EXPECT_EQ(frame[9], 0x00);
    EXPECT_EQ(frame[10], 0x00);
    EXPECT_EQ(frame[11], 0x00);
}

TEST_P(FrameOfCode, SymbolBytesDifferOnlyInDataBitFour)
{
    for (const std::uint8_t byte : irFrames[GetParam()])
        EXPECT_TRUE(byte == 0xEF || byte == 0xFF || byte == 0x00) << int(byte);
    EXPECT_EQ(kIrClearBit ^ kIrSetBit, 1 << 4);
}

INSTANTIATE_TEST_SUITE_P(AllCodes, FrameOfCode, testing::Range(0, kIrCommandCount));

TEST(Frames, FirstAndLastCodeSpelledOut)
{
    const IrFrame zero = {0xEF, 0xEF, 0xEF, 0xEF, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    const IrFrame fifteen = {0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xEF, 0xEF, 0xEF, 0x00, 0x00, 0x00};
    EXPECT_EQ(irFrames[0], zero);
    EXPECT_EQ(irFrames[15], fifteen);
}

TEST(Frames, AllSixteenDistinct)
{
    for (int a = 0; a < kIrCommandCount; ++a) {
        for (int b = a + 1; b < kIrCommandCount; ++b)
            EXPECT_NE(irFrames[a], irFrames[b]) << a << " and " << b;
    }
}

TEST(Commands, NamedButtonsHaveTheirCodes)
{
    EXPECT_EQ(irCommandName(0), "sleep");
    EXPECT_EQ(irCommandName(5), "party");
    EXPECT_EQ(irCommandName(6), "sing");
    EXPECT_EQ(irCommandName(9), "dance");
    EXPECT_EQ(irCommandName(11), "name");
    EXPECT_EQ(irCommandName(14), "sneeze");
    EXPECT_EQ(irCommandName(3), "");
}
