/*
 * Checks the path from the words of a command line to a request, and the texts printed about
 * commands and results, without opening a device. The argument tests hand their words to one
 * helper, which builds an argv like that of main and returns either a request or an error text.
 * Wrong command lines stand in a table, each with the whole error expected, so a change of wording
 * in the parser has to be made here as well. The report tests call the text functions directly
 * with fixed codes, delays and results, and compare the output to the character.
 */
#include "ir/commands.h"
#include "send/arguments.h"
#include "send/report.h"
#include "ir/transmitter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// What follows an unknown command's word: the kinds a command may be.
const std::string kNames = ": a command is a name (sleep, party, sing, dance, name, sneeze), a code from 0 to 15, or a "
                           "routine's name";

// Runs the parser on the words as main would. The strings live only until this returns, so
// whatever the result keeps must be its own copy.
ParsedArguments parse(const std::vector<const char*>& words)
{
    // The program's name takes the place of argv[0], which is not read as a command.
    std::vector<std::string> storage{"mibbet-send"};
    // All words go in before any pointer is taken below. A vector that grows moves its strings,
    // and a short string keeps its characters inside itself, so earlier pointers would go bad.
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : storage)
        argv.push_back(word.data());
    // The null that ends argv, as main is promised it. It is not counted: the count passed on is
    // that of the strings.
    argv.push_back(nullptr);
    return parseArguments(static_cast<int>(storage.size()), argv.data());
}

} // namespace

TEST(CommandWord, NamesInAnyCaseAndCodes)
{
    EXPECT_EQ(irCommandOfWord("dance"), 9);
    EXPECT_EQ(irCommandOfWord("DaNcE"), 9);
    EXPECT_EQ(irCommandOfWord("SNEEZE"), 14);
    EXPECT_EQ(irCommandOfWord("name"), 11);
    EXPECT_EQ(irCommandOfWord("sing"), 6);
    EXPECT_EQ(irCommandOfWord("party"), 5);
    EXPECT_EQ(irCommandOfWord("sleep"), 0);
    EXPECT_EQ(irCommandOfWord("0"), 0);
    EXPECT_EQ(irCommandOfWord("15"), 15);
    // Leading zeros are allowed, so the length of a word says nothing about whether its code is in
    // range.
    EXPECT_EQ(irCommandOfWord("007"), 7);
}

TEST(CommandWord, RejectsWhatIsNoCommand)
{
    // A code is plain digits only: no sign, blank, unit or hexadecimal prefix. 16 is the first
    // code past the range, and the twenty nines do not fit in 64 bits, so a conversion that
    // wrapped around could let them pass as a small code.
    for (const char* word : {"", "16", "-1", "+3", " 3", "3 ", "3x", "0x3", "dances", "99999999999999999999"})
        EXPECT_FALSE(irCommandOfWord(word)) << '"' << word << '"';
}

TEST(Arguments, DefaultsAndOrder)
{
    const ParsedArguments parsed = parse({"dance", "3", "Sleep"});
    ASSERT_TRUE(parsed.request) << parsed.error;
    EXPECT_EQ(parsed.request->action, SendAction::Send);
    EXPECT_EQ(parsed.request->device, "/dev/ttyS2");
    EXPECT_EQ(parsed.request->delayMs, 70);
    // The items keep the order typed, and names and codes end up alike: "Sleep" becomes 0 just as
    // the word "0" would. The second member stays empty for a plain command.
    EXPECT_EQ(parsed.request->items, (std::vector<SendItem>{{9, {}}, {3, {}}, {0, {}}}));
}

TEST(Arguments, OptionsInLongAndShortForm)
{
    // The two ways to give a long option its value, as the next word and after '='. The delays in
    // this test, 300 and 40, are the two ends of the range, so both ends are shown to be allowed.
    const ParsedArguments longForm = parse({"--device", "/dev/ttySA2", "--delay=300", "15"});
    ASSERT_TRUE(longForm.request) << longForm.error;
    EXPECT_EQ(longForm.request->device, "/dev/ttySA2");
    EXPECT_EQ(longForm.request->delayMs, 300);

    const ParsedArguments shortForm = parse({"-d", "/tmp/x", "-t", "40", "-n", "sing"});
    ASSERT_TRUE(shortForm.request) << shortForm.error;
    EXPECT_EQ(shortForm.request->device, "/tmp/x");
    EXPECT_EQ(shortForm.request->delayMs, 40);
    EXPECT_EQ(shortForm.request->action, SendAction::DryRun);
}

TEST(Arguments, HelpVersionListNeedNoCommand)
{
    // The same empty list of commands is an error when sending, as the case NoCommand below has
    // it.
    EXPECT_EQ(parse({"--help"}).request->action, SendAction::Help);
    EXPECT_EQ(parse({"-V"}).request->action, SendAction::Version);
    EXPECT_EQ(parse({"--list"}).request->action, SendAction::List);
}

// One byte longer than any path the system takes.
const std::string kTooLongDevice = "/dev/" + std::string(4091, 'a');

struct UsageCase {
    const char* name;
    // Pointers and not copies, so each word must outlive the tests. That is why the long device
    // path is a constant of the file: 5 + 4091 = 4096 bytes, one over the limit.
    std::vector<const char*> args;
    // The whole text, compared for equality, including how the offending word is echoed.
    std::string error;
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

class UsageErrors : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, RefusedWithAReason)
{
    const UsageCase& c = GetParam();
    const ParsedArguments parsed = parse(c.args);
    EXPECT_FALSE(parsed.request);
    EXPECT_EQ(parsed.error, c.error);
}

// Words are echoed as typed, not as read: a huge delay comes back with all its digits. Bytes that
// could upset a terminal, or are not whole UTF-8, become \x and two capital hex digits, while a
// proper two-byte letter stays. A long option may be shortened as long as one option fits: --li is
// --list, but --d fits three and is refused. One bad word refuses the whole line, also with good
// commands on both sides of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrors,
    testing::Values(
        UsageCase{"NoCommand", {}, "no command given"},
        // A word that may be a routine's name is looked up once the routines
        // are read; one that cannot be is refused here.
        UsageCase{"UnknownCommand", {"Jump"}, "unknown command 'Jump'" + kNames},
        UsageCase{"CodeTooHigh", {"16"}, "command code 16 is out of range (0-15)"},
        UsageCase{"NegativeCodeIsAnOption", {"-1"}, "unknown option '-1'"},
        UsageCase{"DelayNotANumber", {"--delay", "fast", "9"},
                  "delay 'fast' is not a whole number of milliseconds from 40 to 300"},
        UsageCase{"DelayWithUnit", {"--delay", "70ms", "9"}, "delay '70ms' is not a whole number of milliseconds from 40 to 300"},
        UsageCase{"DelayTooShort", {"--delay", "39", "9"}, "delay '39' is not a whole number of milliseconds from 40 to 300"},
        UsageCase{"DelayTooLong", {"--delay", "301", "9"}, "delay '301' is not a whole number of milliseconds from 40 to 300"},
        UsageCase{"DelayHugeIsEchoedAsTyped", {"--delay", "99999999999", "9"},
                  "delay '99999999999' is not a whole number of milliseconds from 40 to 300"},
        UsageCase{"EmptyDevice", {"--device", "", "9"}, "empty device path"},
        UsageCase{"ControlCharactersInAWordAreEscaped", {"da\x1b[2Jnce"}, "unknown command 'da\\x1B[2Jnce'" + kNames},
        UsageCase{"DeleteIsEscaped", {"da\x7fnce"}, "unknown command 'da\\x7Fnce'" + kNames},
        UsageCase{"BytesThatAreNotUtf8AreEscaped", {"t\xfcr\xc3"}, "unknown command 't\\xFCr\\xC3'" + kNames},
        UsageCase{"Utf8IsShownAsItIs", {"t\xc3\xbcr"}, "unknown command 't\xc3\xbcr'" + kNames},
        UsageCase{"LongOptionGivenAValue", {"--dry-run=x", "9"}, "option '--dry-run' doesn't allow an argument"},
        UsageCase{"AbbreviatedLongOptionGivenAValue", {"--li=1"}, "option '--list' doesn't allow an argument"},
        UsageCase{"AmbiguousAbbreviation", {"--d", "x", "9"},
                  "option '--d' is ambiguous; possibilities: '--device' '--delay' '--dry-run'"},
        UsageCase{"WaitNotANumber", {"--wait", "1.5", "9"}, "wait '1.5' is not a whole number of seconds"},
        UsageCase{"WaitNegative", {"--wait=-1", "9"}, "wait '-1' is not a whole number of seconds"},
        UsageCase{"StdinDashMustBeAlone", {"dance", "-"}, "'-' must be the only command"},
        UsageCase{"PortsWithCommand", {"--ports", "9"}, "--ports takes no commands: '9'"},
        UsageCase{"PortsWithAnythingElse", {"--ports", "extra"}, "--ports takes no commands: 'extra'"},
        UsageCase{"ListAndPortsTogether", {"--ports", "--list"}, "--list and --ports cannot be used together"},
        UsageCase{"MissingValue", {"9", "--device"}, "option '--device' needs a value"},
        UsageCase{"UnknownOption", {"--loud", "9"}, "unknown option '--loud'"},
        UsageCase{"UnknownLongOptionWithValue", {"--loud=yes", "9"}, "unknown option '--loud'"},
        UsageCase{"UnknownShortOptionInACluster", {"--dry-run", "-xn", "9"}, "unknown option '-x'"},
        UsageCase{"ShortOptionMissingValue", {"9", "-t"}, "option '-t' needs a value"},
        UsageCase{"ListWithCommand", {"--list", "dance"}, "--list takes no commands: 'dance'"},
        UsageCase{"PathTooLong",
                  {"--device", kTooLongDevice.c_str(), "9"},
                  "device path is longer than 4095 bytes"},
        UsageCase{"CommandAfterBadCommandStillRefused", {"dance", "X", "sing"}, "unknown command 'X'" + kNames}),
    [](const testing::TestParamInfo<UsageCase>& p) { return p.param.name; });

TEST(Report, ListHasEveryCodeWithNameAndFrame)
{
    const std::string list = listText();
    EXPECT_NE(list.find(" 0  sleep   EF EF EF EF EF FF FF FF FF 00 00 00\n"), std::string::npos) << list;
    EXPECT_NE(list.find(" 1  -       EF EF EF EF FF FF FF FF EF 00 00 00\n"), std::string::npos) << list;
    EXPECT_NE(list.find("15  -       EF FF FF FF FF EF EF EF EF 00 00 00\n"), std::string::npos) << list;
    // One line for each code from 0 to 15 and nothing else, so a heading or a closing line would
    // break the count.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 16);
}

TEST(Report, DryRunShowsFrameAndTiming)
{
    // The total is 12 frames times the delay: 12 x 40 = 480 ms here and 12 x 300 = 3600 ms below.
    // It stays in milliseconds even past a second, and a code without a name is shown by its
    // number alone.
    EXPECT_EQ(dryRunText(9, 40),
              "code 9 (dance): EF FF EF EF FF EF FF FF EF 00 00 00 x 12, 40 ms before each frame, 480 ms in all\n");
    EXPECT_EQ(dryRunText(2, 300),
              "code 2: EF EF EF FF EF FF FF EF FF 00 00 00 x 12, 300 ms before each frame, 3600 ms in all\n");
}

TEST(Report, VerboseLineNamesCommandDeviceFramesAndTime)
{
    // The time is in microseconds: 842600 is printed as 843 ms, so it is rounded to the nearest
    // and not cut off, which would give 842.
    IrResult result{IrStep::Done, 0, 12, 842600};
    EXPECT_EQ(sentText("/dev/ttyS2", 9, result),
              "sent dance (9) to /dev/ttyS2: 12 frames in 843 ms at normal priority (no real-time priority allowed)");
    // The same result with only the priority changed, so the different ending comes from this
    // flag. The device path below has a control character, which is escaped as in the error texts.
    result.realTime = true;
    EXPECT_EQ(sentText("/dev/tty\x1b", 3, result), "sent code 3 to /dev/tty\\x1B: 12 frames in 843 ms at real-time priority");
}

TEST(Arguments, WaitStdinVerboseAndPorts)
{
    // A wait of 0 is a valid value and must not be taken for one left out, which gives 10. The "-"
    // is no command itself: it sets fromStdin and leaves the items empty, so an empty list is no
    // error here.
    const ParsedArguments stdinForm = parse({"-v", "--wait", "0", "-"});
    ASSERT_TRUE(stdinForm.request) << stdinForm.error;
    EXPECT_TRUE(stdinForm.request->fromStdin);
    EXPECT_TRUE(stdinForm.request->verbose);
    EXPECT_EQ(stdinForm.request->waitSeconds, 0);
    EXPECT_TRUE(stdinForm.request->items.empty());

    const ParsedArguments defaults = parse({"9"});
    EXPECT_EQ(defaults.request->waitSeconds, 10);
    EXPECT_FALSE(defaults.request->verbose);
    EXPECT_EQ(parse({"--ports"}).request->action, SendAction::Ports);
}
