/*
 * Holds the frames returned by irFrame() to two independent descriptions of the protocol: the hex
 * strings in kSpelledOut and the frames computed by frameFromRule(). The comparison with the rule
 * runs in the compiler through a static_assert, so a table that breaks it does not build. At run
 * time FrameOfCode compares both forms with the strings for each code and then checks properties
 * that need neither. The remaining tests make sure that no two codes share a frame and that button
 * names sit at their codes.
 */
#include "ir/commands.h"
#include "ir/frames.h"

#include "send/report.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The frames as the protocol's table spells them out, byte 0 first.
constexpr const char* kSpelledOut[kIrCommandCount] = {
    "EF EF EF EF EF FF FF FF FF 00 00 00", "EF EF EF EF FF FF FF FF EF 00 00 00",
    "EF EF EF FF EF FF FF EF FF 00 00 00", "EF EF EF FF FF FF FF EF EF 00 00 00",
    "EF EF FF EF EF FF EF FF FF 00 00 00", "EF EF FF EF FF FF EF FF EF 00 00 00",
    "EF EF FF FF EF FF EF EF FF 00 00 00", "EF EF FF FF FF FF EF EF EF 00 00 00",
    "EF FF EF EF EF EF FF FF FF 00 00 00", "EF FF EF EF FF EF FF FF EF 00 00 00",
    "EF FF EF FF EF EF FF EF FF 00 00 00", "EF FF EF FF FF EF FF EF EF 00 00 00",
    "EF FF FF EF EF EF EF FF FF 00 00 00", "EF FF FF EF FF EF EF FF EF 00 00 00",
    "EF FF FF FF EF EF EF EF FF 00 00 00", "EF FF FF FF FF EF EF EF EF 00 00 00",
};

// The frame of a code in 0-15 built from the rule: a lead symbol, the four
// code bits MSB first, the same bits inverted, three bytes of filler.
constexpr IrFrame frameFromRule(int code)
{
    // The zeroes set here are the filler: the loop writes bytes 1 to 8 only, so bytes 9 to 11 keep
    // them.
    IrFrame frame{};
    frame[0] = kIrClearBit;
    for (int i = 0; i < 4; ++i) {
        // Shifting by 3 - i takes the highest bit first. Code 5 is 0101, so bytes 1 to 4 become EF
        // FF EF FF and bytes 5 to 8 the opposite, FF EF FF EF.
        const bool set = (code >> (3 - i)) & 1;
        frame[static_cast<std::size_t>(1 + i)] = set ? kIrSetBit : kIrClearBit;
        frame[static_cast<std::size_t>(5 + i)] = set ? kIrClearBit : kIrSetBit;
    }
    return frame;
}

// Evaluated by the static_assert below, so irFrame() has to stay usable in constant expressions.
constexpr bool tableFollowsTheRule()
{
    for (int code = 0; code < kIrCommandCount; ++code) {
        const IrFrame rule = frameFromRule(code);
        for (std::size_t i = 0; i < kIrFrameSize; ++i) {
            if (irFrame(code)[i] != rule[i])
                return false;
        }
    }
    return true;
}
static_assert(tableFollowsTheRule(), "a frame in the table breaks the rule");

} // namespace

class FrameOfCode : public testing::TestWithParam<int> {};

TEST_P(FrameOfCode, TableAndRuleGiveTheBytesOfTheProtocolTable)
{
    const int code = GetParam();
    EXPECT_EQ(frameHex(irFrame(code)), kSpelledOut[code]);
    EXPECT_EQ(frameHex(frameFromRule(code)), kSpelledOut[code]);
}

TEST_P(FrameOfCode, InverseHalfFourSetBitsAndZeroTrailer)
{
    const IrFrame& frame = irFrame(GetParam());
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NE(frame[1 + i], frame[5 + i]) << "inverse of bit " << 3 - i;
    // Each of the four bits appears once as it is and once inverted, so exactly one byte of each
    // pair is set, whatever the code. The range starts at 1 to leave out the lead symbol.
    EXPECT_EQ(std::count(frame.begin() + 1, frame.begin() + 9, kIrSetBit), 4);
    EXPECT_TRUE(std::all_of(frame.begin() + 9, frame.end(), [](std::uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(AllCodes, FrameOfCode, testing::Range(0, kIrCommandCount));

TEST(Frames, AllSixteenDistinct)
{
    // Starting b at a + 1 compares each pair once and never a frame with itself, 120 pairs for
    // sixteen codes.
    for (int a = 0; a < kIrCommandCount; ++a) {
        for (int b = a + 1; b < kIrCommandCount; ++b)
            EXPECT_NE(irFrame(a), irFrame(b)) << a << " and " << b;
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
    // A code without a named button gives an empty name, not an error.
    EXPECT_EQ(irCommandName(3), "");
}
