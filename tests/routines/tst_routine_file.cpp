// Routine files: what a good one becomes, and what each fault says, with
// its place in the file.

#include "routines/routine_file.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <sys/stat.h>

using namespace std::chrono_literals;

// Found by the comparisons and printing of the step lists below.
inline bool operator==(const RoutineStep& a, const RoutineStep& b)
{
    // Every field counts, also those a step's kind has no use for. The builders below therefore
    // give a pause code 0, one time and no delay, and a send a zero pause; a parser that filled
    // these differently would fail the comparisons, though the step would read the same.
    return a.kind == b.kind && a.code == b.code && a.times == b.times && a.delayMs == b.delayMs && a.pause == b.pause;
}

// Must stay in the namespace of RoutineStep, where gtest finds it by the argument's type. Without
// it a failed comparison would show the raw bytes of each step.
inline void PrintTo(const RoutineStep& step, std::ostream* os)
{
    *os << stepText(step);
}


namespace {

// Parses a text that the test holds to be right. gtest's fatal assertions work only in functions
// that return void, so a fault is recorded with ADD_FAILURE and an empty book comes back. The test
// runs on after that, and a following at() throws for want of the name.
RoutineBook good(const std::string& text)
{
    RoutineFileResult result = parseRoutines(text, "r.toml");
    if (const auto* error = std::get_if<RoutineFileError>(&result)) {
        ADD_FAILURE() << error->text();
        return {};
    }
    return std::get<RoutineBook>(result);
}

// A step without a delay stands for one whose routine sets none: the delay is then the caller's to
// give, as the 70 passed to routineLength below.
RoutineStep send(int code, int times = 1, std::optional<int> delay = std::nullopt)
{
    return RoutineStep{RoutineStep::Kind::Send, code, times, delay, {}};
}

RoutineStep pause(std::chrono::microseconds length)
{
    return RoutineStep{RoutineStep::Kind::Pause, 0, 1, std::nullopt, length};
}

} // namespace

TEST(RoutineFile, TheExampleFile)
{
    const RoutineBook book = good(R"(
[routines]
show = ["dance", "pause 2s", "sing x2", "party"]
wake = [14, "pause 500ms", "name"]

[routines.slow-show]       # a table form, with its own delay before each frame
delay = 150
steps = ["show", "pause 1s", "sleep"]
)");
    // Stops the test here if the book is empty or short, since at() throws on a name that is not
    // there.
    ASSERT_EQ(book.size(), 3u);
    EXPECT_EQ(book.at("show").steps, (std::vector<RoutineStep>{send(9), pause(2s), send(6, 2), send(5)}));
    EXPECT_EQ(book.at("wake").steps, (std::vector<RoutineStep>{send(14), pause(500ms), send(11)}));
    // The nested routine's steps in its place, at the delay of the routine
    // that names it.
    EXPECT_EQ(book.at("slow-show").steps,
              (std::vector<RoutineStep>{send(9, 1, 150), pause(2s), send(6, 2, 150), send(5, 1, 150), pause(1s),
                                        send(0, 1, 150)}));
    // One transmission is 12 frames with the delay before each: 12 x 70 = 840 ms. No step of show
    // has a delay of its own, so the 70 given here holds for all: 840 + 2000 + 2 x 840 + 840 =
    // 5360 ms.
    EXPECT_EQ(routineLength(book.at("show"), 70), 840ms + 2s + 2 * 840ms + 840ms);
}

// The inner routine's 40 wins over the outer's 300, which reaches only the dance that outer names
// itself. This is the other half of the rule in the example file, where show sets no delay and so
// takes the 150 of slow-show. The pause of 1.25 ms is why lengths are held in microseconds: whole
// milliseconds would lose the quarter.
TEST(RoutineFile, ANestedRoutineKeepsItsOwnDelayAndDecimalPauses)
{
    const RoutineBook book = good(R"(
[routines.inner]
delay = 40
steps = ["SNEEZE", "pause 1.5s", "3 x20", "pause 1.25ms"]
[routines.outer]
delay = 300
steps = ["inner", "dance"]
)");
    EXPECT_EQ(book.at("outer").steps,
              (std::vector<RoutineStep>{send(14, 1, 40), pause(1500ms), send(3, 20, 40), pause(1250us), send(9, 1, 300)}));
}

// r1 names r2, which names r3 ... down to rN, which sends dance: N routines
// deep, one a line from line 2 on.
std::string makeChain(int n)
{
    std::string text = "[routines]\n";
    // Stops one short of n, as the last routine names no other. makeChain(3) gives r1 = ["r2"], r2
    // = ["r3"], r3 = ["dance"], so routine i stands on line i + 1.
    for (int i = 1; i < n; ++i)
        text += "r" + std::to_string(i) + " = [\"r" + std::to_string(i + 1) + "\"]\n";
    return text + "r" + std::to_string(n) + " = [\"dance\"]\n";
}

// Keeps each text for the life of the program. The fault table holds only the pointer from
// c_str(), which would dangle if the string were a temporary; a std::map never moves its elements,
// so adding another length leaves earlier pointers good.
const std::string& deepChain(int n)
{
    static std::map<int, std::string> made;
    // emplace leaves an entry that is already there untouched, so a second call with the same n
    // returns the same string and not a new one.
    return made.emplace(n, makeChain(n)).first->second;
}

// One faulty file and the error it must give. The name becomes part of the test's name, so it has
// to be unique and made of letters and digits only.
struct BadFile {
    const char* name;
    const char* text;
    // Lines and columns count from 1. In x = ["dance", "Jump"] the second step's opening quote is
    // the 15th character, so the place is 2:15.
    int line;
    int column;
    // Only a part of the message, searched for anywhere in it, so the wording around it may change
    // without breaking the case.
    const char* says;
};

void PrintTo(const BadFile& c, std::ostream* os)
{
    *os << c.name;
}

class RoutineFileFault : public testing::TestWithParam<BadFile> {};

TEST_P(RoutineFileFault, NamesItsPlaceAndWhatWasExpected)
{
    const BadFile& c = GetParam();
    const RoutineFileResult result = parseRoutines(c.text, "r.toml");
    const auto* error = std::get_if<RoutineFileError>(&result);
    // Has to be fatal: the lines below read through the pointer, which is null when the file was
    // accepted.
    ASSERT_NE(error, nullptr) << "the file was taken";
    EXPECT_EQ(error->line, c.line) << error->text();
    EXPECT_EQ(error->column, c.column) << error->text();
    EXPECT_NE(error->message.find(c.says), std::string::npos) << error->text();
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the place, such as "r.toml:2:6: ".
    EXPECT_EQ(error->text().rfind("r.toml:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RoutineFileFault,
    testing::Values(
        BadFile{"NotToml", "[routines\nx = 1", 1, 10, "expected ']'"},
        BadFile{"UnknownCommand", "[routines]\nx = [\"dance\", \"Jump\"]", 2, 15, "expected a command"},
        BadFile{"UnknownRoutine", "[routines]\nx = [\"jump-high\"]", 2, 6,
                "expected a command (sleep, party, sing, dance, name, sneeze or a code from 0 to 15), \"pause D\" or a "
                "routine defined in this file (x), not \"jump-high\""},
        BadFile{"CodeOutOfRange", "[routines]\nx = [16]", 2, 6, "from 0 to 15"},
        BadFile{"PauseWithoutUnit", "[routines]\nx = [\"pause 2\"]", 2, 6, "ms or s"},
        BadFile{"PauseTooLong", "[routines]\nx = [\"pause 601s\"]", 2, 6, "from 1 ms to 10 min"},
        BadFile{"PauseTooShort", "[routines]\nx = [\"pause 0.5ms\"]", 2, 6, "from 1 ms to 10 min"},
        BadFile{"PauseAlone", "[routines]\nx = [\"pause\"]", 2, 6, "with its length"},
        BadFile{"RepeatTooOften", "[routines]\nx = [\"sing x21\"]", 2, 6, "from x1 to x20"},
        BadFile{"RepeatedRoutine", "[routines]\na = [\"dance\"]\nb = [\"a x2\"]", 3, 6, "a routine is not repeated"},
        BadFile{"StepNeitherStringNorNumber", "[routines]\nx = [true]", 2, 6, "expected a step"},
        BadFile{"NameWithCapitals", "[routines]\nShow = [\"dance\"]", 2, 8, "lower-case letters"},
        BadFile{"NameStartsWithADash", "[routines]\n-x = [\"sing\"]", 2, 6, "not starting with '-'"},
        BadFile{"NameIsACommand", "[routines]\ndance = [\"sing\"]", 2, 9, "not a command"},
        BadFile{"NameIsANumber", "[routines]\n42 = [\"sing\"]", 2, 6, "not a command, a number"},
        BadFile{"NoSteps", "[routines]\nx = []", 2, 5, "has no steps"},
        BadFile{"TableWithoutSteps", "[routines.x]\ndelay = 100", 1, 1, "expected \"steps\""},
        BadFile{"DelayOutOfRange", "[routines.x]\ndelay = 30\nsteps = [\"dance\"]", 2, 9, "from 40 to 300"},
        BadFile{"DelayNotWhole", "[routines.x]\ndelay = 70.5\nsteps = [\"dance\"]", 2, 9, "from 40 to 300"},
        BadFile{"UnknownKeyInTable", "[routines.x]\nsteps = [\"dance\"]\nrepeat = 2", 3, 10, "expected \"delay\" or \"steps\""},
        BadFile{"OtherTopLevelTable", "[macros]\nx = [\"dance\"]", 1, 1, "expected only the table [routines]"},
        BadFile{"Loop", "[routines]\na = [\"b\"]\nb = [\"dance\", \"a\"]", 3, 15, "loop: a -> b -> a"},
        BadFile{"SelfLoop", "[routines]\na = [\"sing\", \"a\"]", 2, 14, "loop: a -> a"},
        BadFile{"MoreThanAHundredSteps",
                "[routines]\nten = [1,2,3,4,5,6,7,8,9,10]\nbig = [\"ten\",\"ten\",\"ten\",\"ten\",\"ten\",\"ten\",\"ten\","
                "\"ten\",\"ten\",\"ten\",\"sing\"]",
                3, 68, "more than 100 steps"},
        BadFile{"NestedMoreThan32Deep", deepChain(33).c_str(), 33, 8,
                "routines nest more than 32 deep: r1 -> r2 -> r3 -> ... -> r31 -> r32 -> r33"},
        // One bad routine makes the whole file bad, the good ones too.
        BadFile{"OneBadRoutineSpoilsTheFile", "[routines]\ngood = [\"dance\"]\nbad = [\"dance x0\"]", 3, 8,
                "from x1 to x20"}),
    [](const testing::TestParamInfo<BadFile>& p) { return p.param.name; });

TEST(RoutineFile, LookedUpInTheNamedFileThenTheUsersThenTheSystems)
{
    ScratchDir dir;
    const std::string named = dir.file("named.toml");
    EXPECT_EQ(findRoutineFile(named), named) << "a named file is used even when it is missing";
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    // A copy, because the pointer from getenv may no longer be good once setenv has changed the
    // variable.
    const std::string saved = oldConfig != nullptr ? oldConfig : "";
    // Points the user's place at the empty scratch directory, so that the real configuration of
    // whoever runs the tests has no say in the result.
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const std::optional<std::string> none = findRoutineFile(std::nullopt);
    // The machine may or may not have a system-wide file. Both are right here; what must not come
    // back is any other path.
    if (none) {
        EXPECT_EQ(*none, "/etc/mibbet/routines.toml");
    }
    ASSERT_EQ(mkdir(dir.file("mibbet").c_str(), 0700), 0);
    ASSERT_TRUE(writeFile(dir.file("mibbet/routines.toml"), "[routines]\nhello = [\"name\"]\n"));
    EXPECT_EQ(findRoutineFile(std::nullopt), dir.file("mibbet/routines.toml"));
    const RoutineFileResult loaded = loadRoutines(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<RoutineBook>(loaded));
    EXPECT_EQ(std::get<RoutineBook>(loaded).count("hello"), 1u);
    // The user's file exists by now, yet a named file that is missing gives an error and no fall
    // back to it. The error has no line or column, as nothing was read.
    const RoutineFileResult missing = loadRoutines(named);
    ASSERT_TRUE(std::holds_alternative<RoutineFileError>(missing));
    EXPECT_EQ(std::get<RoutineFileError>(missing).text(), named + ": No such file or directory");
    // A variable that was unset is removed again and not set to "", so that later tests find the
    // same state as before.
    if (oldConfig != nullptr)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(RoutineFile, ThirtyTwoDeepIsTakenAndEachRoutineIsExpandedOnce)
{
    const RoutineBook book = good(deepChain(32));
    ASSERT_EQ(book.size(), 32u);
    EXPECT_EQ(book.at("r1").steps, (std::vector<RoutineStep>{send(9)}));
    // A wide tree that names its routines many times over: r(i) names
    // r(i/2) twice, so expanding each where it is named would take 2^11
    // times as long as expanding each once.
    std::string text = "[routines]\nr1 = [\"sing\"]\n";
    // r(i) has twice the steps of r(i/2) plus one: r1 has 1, r2 has 3, r4 has 7, r32 has 63 and
    // r64 has 127, the first power of two past a hundred. The tree is only 11 levels deep at 2000,
    // so the nesting limit cannot be what refuses it.
    for (int i = 2; i <= 2000; ++i)
        text += "r" + std::to_string(i) + " = [\"r" + std::to_string(i / 2) + "\", \"dance\", \"r" + std::to_string(i / 2)
                + "\"]\n";
    RoutineFileResult wide = parseRoutines(text, "r.toml");
    // Deep routines of the tree pass a hundred steps: the file is refused,
    // having looked at each routine once.
    ASSERT_TRUE(std::holds_alternative<RoutineFileError>(wide));
    EXPECT_NE(std::get<RoutineFileError>(wide).message.find("more than 100 steps"), std::string::npos);
}

// The depth counts whatever the names and the order they are read in: a
// chain whose deepest routine comes first by name is met from below, each
// routine found expanded already.
TEST(RoutineFile, TheNestingLimitCountsDepthWhateverTheNames)
{
    const auto reversed = [](int n) {
        // l(n-1) -> ... -> l0, so that l0, read first, is the innermost.
        std::string text = "[routines]\nl0 = [\"dance\"]\n";
        for (int i = 1; i < n; ++i)
            text += "l" + std::to_string(i) + " = [\"l" + std::to_string(i - 1) + "\"]\n";
        return text;
    };
    EXPECT_EQ(good(reversed(32)).size(), 32u);
    // 33 is the first depth over the limit. At 40 several routines are too deep, and the message
    // must still be the one about nesting.
    for (const int n : {33, 40}) {
        const RoutineFileResult result = parseRoutines(reversed(n), "r.toml");
        const auto* error = std::get_if<RoutineFileError>(&result);
        ASSERT_NE(error, nullptr) << n << " deep was taken";
        EXPECT_NE(error->message.find("routines nest more than 32 deep: "), std::string::npos) << error->text();
        // The chain in the message has to reach the innermost routine, even though l0 was expanded
        // long before the limit was met.
        EXPECT_NE(error->message.find(" -> l0"), std::string::npos) << error->text();
    }
}

// A header or key of more dotted parts than a routine could use is refused
// with its place before the parser sees it: fifty thousand parts once ran
// it out of stack. Dots inside strings are no parts.
TEST(RoutineFile, KeysOfManyPartsAreRefusedWithTheirPlace)
{
    // Gives 50001 parts on the third line. The expected column 2 is the first character of the
    // key, just after the '['.
    std::string header = "[routines]\nx = [\"dance\"]\n[a";
    for (int i = 0; i < 50000; ++i)
        header += ".a";
    header += "]\n";
    const RoutineFileResult result = parseRoutines(header, "r.toml");
    const auto* error = std::get_if<RoutineFileError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->line, 3);
    EXPECT_EQ(error->column, 2);
    EXPECT_NE(error->message.find("at most 8 dotted parts"), std::string::npos) << error->text();
    // "routines" and the eight letters are nine parts, one more than allowed. A key without a
    // header starts in column 1.
    const RoutineFileResult dotted = parseRoutines("routines.a.b.c.d.e.f.g.h = 1\n", "r.toml");
    ASSERT_TRUE(std::holds_alternative<RoutineFileError>(dotted));
    EXPECT_EQ(std::get<RoutineFileError>(dotted).column, 1);
    // Dots in strings, comments and numbers, and the usual headers, pass.
    const RoutineFileResult fine = parseRoutines(
        "# a.b.c.d.e.f.g.h.i.j\n[routines.show]\ndelay = 70\nsteps = [\"dance\", \"pause 0.5s\"]\n"
        "[routines]\n\"x.y.z.a.b.c.d.e.f\" = [\"sing\"]\n",
        "r.toml");
    // The quoted name may be refused for its own sake, but not for its dots. Both uses of get are
    // sound: the first runs only when there is no book, and the streamed text is made only when
    // the check fails, which also means an error is held.
    EXPECT_TRUE(std::holds_alternative<RoutineBook>(fine) || std::get<RoutineFileError>(fine).message.find("dotted") == std::string::npos)
        << std::get<RoutineFileError>(fine).text();
}

// A chain that once ran the program's stack out: refused, with its place.
TEST(RoutineFile, AChainOfThirtyThousandIsRefusedNotACrash)
{
    const std::string& text = deepChain(30000);
    // Keeps the text below 1 MiB, so that it is a small file with a deep chain; 30000 lines come
    // to roughly 578000 bytes.
    ASSERT_LT(text.size(), std::size_t{1} << 20);
    const RoutineFileResult result = parseRoutines(text, "r.toml");
    const auto* error = std::get_if<RoutineFileError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->message.find("nest more than 32 deep"), std::string::npos) << error->text();
    EXPECT_GT(error->line, 0);
}

TEST(RoutineFile, AFifoInTheFilesPlaceIsRefusedAtOnce)
{
    ScratchDir dir;
    const std::string fifo = dir.file("routines.toml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever comes: a blocking open would wait for ever.
    const RoutineFileResult result = readRoutineFile(fifo);
    ASSERT_TRUE(std::holds_alternative<RoutineFileError>(result));
    EXPECT_EQ(std::get<RoutineFileError>(result).text(), fifo + ": not a regular file");
}

TEST(RoutineFile, BlanksInAStepAreOneAndDecimalsPrintAsWritten)
{
    const RoutineBook book = good("[routines]\nx = [\" dance  x2 \", \"pause   999.5ms\", \"pause 1.25 s\", \"pause 61.5s\"]\n");
    // Fatal, because the indexing below does not check its bounds.
    ASSERT_EQ(book.at("x").steps.size(), 4u);
    EXPECT_EQ(book.at("x").steps[0], send(9, 2));
    EXPECT_EQ(stepText(book.at("x").steps[1]), "pause 999.5 ms");
    EXPECT_EQ(stepText(book.at("x").steps[2]), "pause 1.25 s");
    EXPECT_EQ(stepText(book.at("x").steps[3]), "pause 1 min 1.5 s");
}

TEST(RoutineFile, NoFileSaysWhereItLookedWithThePlacesSpelledOut)
{
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = oldConfig != nullptr ? oldConfig : "";
    // With this variable gone the user's place falls back to .config under HOME, which is the path
    // expected below.
    unsetenv("XDG_CONFIG_HOME");
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    if (!home.empty()) {
        EXPECT_EQ(noRoutineFileText(), "no routine file: none named with --routines, and neither " + home
                                           + "/.config/mibbet/routines.toml nor /etc/mibbet/routines.toml exists");
    }
    // Holds with or without a HOME: the text must give real paths and no variable's name with its
    // '$'.
    EXPECT_EQ(noRoutineFileText().find('$'), std::string::npos) << noRoutineFileText();
    if (oldConfig != nullptr)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}
