// The daemon protocol's grammar and replies in-process: a request line in,
// what it asks for or its whole answer out.

#include "lircd/protocol.h"

#include <gtest/gtest.h>

namespace {

using Kind = LircRequest::Kind;

// A line that names a routine gives code -1 and the routine's name; a line that names a code
// leaves the routine empty. A bare stop has neither and sets anyCode.
struct SendCase {
    const char* name;
    std::string line;
    Kind kind;
    int code;
    std::string routine;
    // The count written at the end of the line, or 0 when there is none.
    int repeats;
    bool anyCode;
};

void PrintTo(const SendCase& c, std::ostream* os)
{
    *os << c.name;
}

// The spelling here is the one handed back: "Evening" in a request comes out as "evening".
const std::vector<std::string> kRoutines = {"duo", "evening"};

class LircSends : public testing::TestWithParam<SendCase> {};

TEST_P(LircSends, NameWhatToSend)
{
    const SendCase& c = GetParam();
    const LircRequest request = understandLircLine(c.line, kRoutines, "1.0");
    // Stops here on a mismatch, since the other fields are only worth comparing for the right
    // kind. The message shows the reply the line would have got.
    ASSERT_EQ(request.kind, c.kind) << lircReply(c.line, request.answer);
    EXPECT_EQ(request.code, c.code);
    EXPECT_EQ(request.routine, c.routine);
    EXPECT_EQ(request.repeats, c.repeats);
    EXPECT_EQ(request.anyCode, c.anyCode);
}

// Words are matched in any case, and tabs, doubled blanks and a trailing blank do not matter. A
// code can be given by name or by number, so Code3 gives 3. The largest count taken is 19; the
// answers table holds 20, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, LircSends,
    testing::Values(SendCase{"Once", "SEND_ONCE mibbet dance", Kind::SendOnce, 9, "", 0, false},
                    SendCase{"AnyCase", "send_once MIBBET Code3 5", Kind::SendOnce, 3, "", 5, false},
                    SendCase{"CountAtTheLimit", "SEND_ONCE mibbet sleep 19", Kind::SendOnce, 0, "", 19, false},
                    SendCase{"ExtraBlanks", "SEND_ONCE  mibbet\tsing ", Kind::SendOnce, 6, "", 0, false},
                    SendCase{"Routine", "SEND_ONCE mibbet duo", Kind::SendOnce, -1, "duo", 0, false},
                    SendCase{"RoutineAnyCase", "SEND_ONCE mibbet Evening", Kind::SendOnce, -1, "evening", 0, false},
                    SendCase{"Start", "SEND_START mibbet party", Kind::SendStart, 5, "", 0, false},
                    SendCase{"StopNamed", "SEND_STOP mibbet party", Kind::SendStop, 5, "", 0, false},
                    SendCase{"StopBare", "SEND_STOP", Kind::SendStop, -1, "", 0, true}),
    [](const testing::TestParamInfo<SendCase>& p) { return p.param.name; });

struct AnswerCase {
    const char* name;
    std::string line;
    std::vector<std::string> routines;
    std::string reply;
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class LircAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(LircAnswers, AreAnsweredWithoutSending)
{
    const AnswerCase& c = GetParam();
    const LircRequest request = understandLircLine(c.line, c.routines, "1.0");
    ASSERT_EQ(request.kind, Kind::Answer);
    // The reply repeats the request line as it came in, so the line is needed here as well as the
    // answer.
    EXPECT_EQ(lircReply(c.line, request.answer), c.reply);
}

// Builds the expected LIST reply from the same code tables the daemon uses. It therefore checks
// the framing, the order (codes first, then routines) and the count, but not the codes themselves;
// the OneRoutine case spells one out.
std::string listing(const std::vector<std::string>& routines)
{
    std::string data;
    std::size_t count = 0;
    for (const LircCode& code : lircCodes()) {
        data += lircCodeLine(code.second, code.first) + "\n";
        ++count;
    }
    for (const LircCode& code : lircRoutineCodes(routines)) {
        data += lircCodeLine(code.second, code.first) + "\n";
        ++count;
    }
    // The count stands before the rows it counts, so the rows are gathered first.
    return "BEGIN\nLIST mibbet\nSUCCESS\nDATA\n" + std::to_string(count) + "\n" + data + "END\n";
}

// The same "SEND_ONCE mibbet duo" that is a send in the other table is an error here, because the
// routine list is empty. Routines are numbered from 16, hence 10 in hexadecimal for the first. A
// hold takes no repeat count, though a single send does. An empty request still gets its own,
// blank, line in the reply.
INSTANTIATE_TEST_SUITE_P(
    Lines, LircAnswers,
    testing::Values(
        AnswerCase{"Version", "VERSION", {}, "BEGIN\nVERSION\nSUCCESS\nDATA\n1\n1.0\nEND\n"},
        AnswerCase{"Remotes", "LIST", {}, "BEGIN\nLIST\nSUCCESS\nDATA\n1\nmibbet\nEND\n"},
        AnswerCase{"CodesWithoutRoutines", "LIST mibbet", {}, listing({})},
        AnswerCase{"CodesAndRoutinesFrom16", "LIST mibbet", {"duo"}, listing({"duo"})},
        AnswerCase{"OneRoutine", "LIST mibbet duo", {"duo"},
                   "BEGIN\nLIST mibbet duo\nSUCCESS\nDATA\n1\n0000000000000010 duo\nEND\n"},
        AnswerCase{"RoutineUnknownToAListener", "SEND_ONCE mibbet duo", {},
                   "BEGIN\nSEND_ONCE mibbet duo\nERROR\nDATA\n1\nunknown command: \"duo\"\nEND\n"},
        AnswerCase{"OnePastTheLimit", "SEND_ONCE mibbet dance 20", {},
                   "BEGIN\nSEND_ONCE mibbet dance 20\nERROR\nDATA\n1\ntoo many repeats: \"20\" > \"19\"\nEND\n"},
        AnswerCase{"RepeatsForAHold", "SEND_START mibbet dance 2", {},
                   "BEGIN\nSEND_START mibbet dance 2\nERROR\nDATA\n1\nbad send packet (trailing ws)\nEND\n"},
        AnswerCase{"Empty", "", {}, "BEGIN\n\nERROR\nDATA\n1\nbad send packet\nEND\n"}),
    [](const testing::TestParamInfo<AnswerCase>& p) { return p.param.name; });

// Both request lines and single headers have to be recognised. A carriage return at the end must
// not change the verdict either way, as one line in each list shows.
TEST(LircHttp, ABrowsersLinesAreKnownAndTheProtocolsAreNot)
{
    for (const char* line : {"POST / HTTP/1.1", "GET /api HTTP/1.0\r", "Host: 127.0.0.1:8765", "Origin: http://a"})
        EXPECT_TRUE(lircLineLooksLikeHttp(line)) << line;
    for (const char* line : {"SEND_ONCE mibbet dance", "LIST", "VERSION\r", "SEND_ONCE mibbet code3"})
        EXPECT_FALSE(lircLineLooksLikeHttp(line)) << line;
}

TEST(LircEvents, ALineAFrameWithItsCount)
{
    EXPECT_EQ(lircEventLine(9, 0), "0000000000000009 00 dance mibbet");
    // Both numbers are hexadecimal, the code in sixteen digits and the count in two: 12 becomes c
    // and 11 becomes 0b. Counting starts at 0, so 11 marks the twelfth frame.
    EXPECT_EQ(lircEventLine(12, 11), "000000000000000c 0b code12 mibbet");
}

} // namespace
