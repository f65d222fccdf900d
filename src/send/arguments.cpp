/*
 * Turns the command line into a SendRequest or the text of a usage error. parseArguments first
 * collects the options, then settles help and version, then the listings, and only then demands a
 * command to send. Single values go straight into the request, while the mode flags wait in locals
 * until their combinations have been checked. Routine names are accepted by their form alone; the
 * sender looks them up before it transmits anything.
 */
#include "send/arguments.h"

#include "text/numbers.h"
#include "cmdline/options.h"
#include "routines/step_words.h"
#include "send/send_options.h"
#include "ir/commands.h"
#include "ir/defaults.h"
#include "ir/failure_text.h"
#include "ir/frames.h"
#include "text/printable.h"

#include <cctype>

#include <getopt.h>

namespace {

// Fixes the template argument for this parser. The leading :: names the global template instead of
// this function.
ParsedArguments usageError(std::string message)
{
    return ::usageError<SendRequest>(std::move(message));
}

} // namespace

std::string commandWordError(std::string_view word)
{
    // parseArguments asks for this text only after irCommandOfWord has refused the word, so a
    // number here, such as 16, is one that is no code.
    if (parseWholeNumber(word))
        return "command code " + printable(word) + " is out of range (0-15)";
    // The names as the server's front ends list them, and the other two kinds.
    return "unknown command " + quoted(word) + ": a command is a name (" + irCommandNamesText()
           + "), a code from 0 to 15, or a routine's name";
}

ParsedArguments parseArguments(int argc, char* argv[])
{
    SendRequest request;
    request.device = kIrDefaultDevice;
    request.delayMs = kIrDefaultDelayMs;
    bool dryRun = false;
    bool list = false;
    bool ports = false;
    bool help = false;
    bool version = false;
    bool check = false;

    // getopt_long keeps its position in globals, so this comes before the first call.
    startOptionParsing();
    int opt;
    while ((opt = getopt_long(argc, argv, kSendShortOptions, kSendLongOptions, nullptr)) != -1) {
        switch (opt) {
        case 'd':
            if (const std::optional<std::string> error = deviceOptionError(optarg))
                return usageError(*error);
            request.device = optarg;
            break;
        case 't': {
            const std::optional<int> delay = parseWholeNumber(optarg);
            if (!delay || !isIrDelayInRange(*delay))
                return usageError(delayErrorText(optarg));
            request.delayMs = *delay;
            break;
        }
        case 'w': {
            const std::optional<int> wait = parseWholeNumber(optarg);
            // Text that is no number and a number that is too large get separate messages. Sender
            // multiplies the accepted value by 1000 to get milliseconds.
            if (!wait)
                return usageError("wait " + quoted(optarg) + " is not a whole number of seconds");
            if (*wait > kMaxSeconds)
                return usageError("wait " + printable(optarg) + " s is too long (at most "
                                  + std::to_string(kMaxSeconds) + ")");
            request.waitSeconds = *wait;
            break;
        }
        case 'n':
            dryRun = true;
            break;
        case 'v':
            request.verbose = true;
            break;
        case 'l':
            list = true;
            break;
        case 'p':
            ports = true;
            break;
        case 'r':
            if (*optarg == '\0')
                return usageError("empty routine file name");
            request.routinesFile = optarg;
            break;
        case 'C':
            check = true;
            break;
        case 'h':
            help = true;
            break;
        case 'V':
            version = true;
            break;
        default:
            return usageError(refusedOptionText(argv, opt, kSendLongOptions));
        }
    }

    // Decided after the loop, so a bad option is still an error when it follows --help. Help wins
    // over version, and both win over the checks below, so conflicting listings or stray commands
    // do not matter here.
    if (help) {
        request.action = SendAction::Help;
        return ParsedArguments{request, {}};
    }
    if (version) {
        request.action = SendAction::Version;
        return ParsedArguments{request, {}};
    }

    // The listings take nothing else: one at a time, no commands.
    if (static_cast<int>(list) + static_cast<int>(ports) + static_cast<int>(check) > 1)
        return usageError(check && list ? "--list and --check-routines cannot be used together"
                          : check      ? "--ports and --check-routines cannot be used together"
                                       : "--list and --ports cannot be used together");
    // After the loop optind is the index of the first word that is not an option, so optind < argc
    // means that at least one command was given.
    if ((list || ports || check) && optind < argc)
        return usageError(std::string(list ? "--list" : ports ? "--ports" : "--check-routines") + " takes no commands: "
                          + quoted(argv[optind]));

    // A "-" is special only when it stands alone; beside other words it reaches the loop below and
    // is refused there.
    const bool stdinOnly = argc - optind == 1 && std::string_view(argv[optind]) == "-";
    if (stdinOnly) {
        request.fromStdin = true;
    } else {
        for (int i = optind; i < argc; ++i) {
            // Commands are tried before routine names, as in Sender::resolve. "9" becomes code 9
            // with an empty routine; a routine's name gets code -1, and the sender tells the two
            // apart by whether routine is empty.
            if (const std::optional<int> code = irCommandOfWord(argv[i]))
                request.items.push_back(SendItem{*code, {}});
            else if (isRoutineName(argv[i]))
                request.items.push_back(SendItem{-1, argv[i]});
            else
                return usageError(std::string_view(argv[i]) == "-" ? "'-' must be the only command"
                                                                    : commandWordError(argv[i]));
        }
    }
    const bool hasCommands = request.fromStdin || !request.items.empty();

    if (list || ports || check) {
        // At most one of the three flags is set by now, so the order of these tests decides
        // nothing. A --dry-run beside a listing has no effect.
        request.action = list ? SendAction::List : ports ? SendAction::Ports : SendAction::CheckRoutines;
        return ParsedArguments{request, {}};
    }
    // Must follow the listings, which are valid without commands.
    if (!hasCommands)
        return usageError("no command given");
    // A path the transmitter would have to cut short names another file.
    if (request.device.size() >= kIrDevicePathSize)
        return usageError(irPathTooLongText());
    request.action = dryRun ? SendAction::DryRun : SendAction::Send;
    return ParsedArguments{request, {}};
}
