#include "cli/arguments.h"

#include "ir/commands.h"
#include "ir/frames.h"
#include "ir/transmitter.h"

#include <cctype>
#include <charconv>
#include <limits>

#include <getopt.h>

namespace {

// The leading ':' makes a missing value come back as ':' rather than '?'.
constexpr const char* kShortOptions = ":d:t:nlhV";

constexpr option kLongOptions[] = {
    {"device", required_argument, nullptr, 'd'},
    {"delay", required_argument, nullptr, 't'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"list", no_argument, nullptr, 'l'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Whole decimal numbers only: no sign, blanks, or trailing text. Numbers
// too large for an int come back as INT_MAX, which every range check rejects.
std::optional<int> parseDecimal(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    int value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return std::numeric_limits<int>::max();
    return value;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

ParsedArguments usageError(std::string message)
{
    return ParsedArguments{std::nullopt, std::move(message)};
}

// The option getopt_long just refused, as the user wrote it. An unknown
// long option leaves optopt at 0; a known option missing its value has
// just been passed over, so its word is the one before optind.
std::string refusedOption(char* const argv[], bool missingValue)
{
    if (optopt == 0 || missingValue) {
        const std::string word = argv[optind - 1];
        if (optopt == 0 || word.rfind("--", 0) == 0)
            return word.substr(0, word.find('='));
    }
    return std::string("-") + static_cast<char>(optopt);
}

} // namespace

std::optional<int> parseCommandWord(std::string_view word)
{
    for (const IrNamedCommand& command : irNamedCommands) {
        if (equalsIgnoringCase(word, command.name))
            return command.code;
    }
    const std::optional<int> code = parseDecimal(word);
    if (code && isIrCommandCode(*code))
        return code;
    return std::nullopt;
}

ParsedArguments parseArguments(int argc, char* argv[])
{
    SendRequest request;
    request.device = kIrDefaultDevice;
    request.delayMs = kIrDefaultDelayMs;
    bool dryRun = false;
    bool list = false;
    bool help = false;
    bool version = false;

    opterr = 0; // our own messages, one line each
    optind = 0; // full restart, so the parser can run more than once
    int opt;
    while ((opt = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (opt) {
        case 'd':
            request.device = optarg;
            break;
        case 't': {
            const std::optional<int> delay = parseDecimal(optarg);
            if (!delay)
                return usageError("delay '" + std::string(optarg) + "' is not a whole number of milliseconds");
            if (*delay < kMinDelayMs || *delay > kMaxDelayMs)
                return usageError("delay " + std::to_string(*delay) + " ms is out of range ("
                                  + std::to_string(kMinDelayMs) + "-" + std::to_string(kMaxDelayMs) + ")");
            request.delayMs = *delay;
            break;
        }
        case 'n':
            dryRun = true;
            break;
        case 'l':
            list = true;
            break;
        case 'h':
            help = true;
            break;
        case 'V':
            version = true;
            break;
        case ':':
            return usageError("option '" + refusedOption(argv, true) + "' needs a value");
        default:
            return usageError("unknown option '" + refusedOption(argv, false) + "'");
        }
    }

    if (help) {
        request.action = SendAction::Help;
        return ParsedArguments{request, {}};
    }
    if (version) {
        request.action = SendAction::Version;
        return ParsedArguments{request, {}};
    }

    for (int i = optind; i < argc; ++i) {
        const std::optional<int> code = parseCommandWord(argv[i]);
        if (!code) {
            const std::optional<int> number = parseDecimal(argv[i]);
            if (number)
                return usageError("command code " + std::string(argv[i]) + " is out of range (0-15)");
            return usageError("unknown command '" + std::string(argv[i]) + "'");
        }
        request.codes.push_back(*code);
        request.words.emplace_back(argv[i]);
    }

    if (list) {
        if (!request.codes.empty())
            return usageError("--list takes no commands");
        request.action = SendAction::List;
        return ParsedArguments{request, {}};
    }
    if (request.codes.empty())
        return usageError("no command given");
    // A path the transmitter would have to cut short names another file.
    if (request.device.size() >= kIrDevicePathSize)
        return usageError("device path is longer than " + std::to_string(kIrDevicePathSize - 1) + " characters");
    request.action = dryRun ? SendAction::DryRun : SendAction::Send;
    return ParsedArguments{request, {}};
}
