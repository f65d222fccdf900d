/*
 * Turns the command line into a ListenRequest or a usage error. Options are taken one by one and
 * each value is checked as it is met; the MQTT ones are gathered aside and checked together after
 * the loop, because their defaults depend on the final device. The help text is kept here too and
 * has to be changed along with the option tables.
 */
#include "listen/listen_arguments.h"

#include "text/numbers.h"
#include "cmdline/options.h"
#include "ir/defaults.h"
#include "mqtt/machine_tag.h"
#include "text/printable.h"


#include <getopt.h>
#include <unistd.h>

namespace {

// The leading colon makes getopt_long return ':' for a missing argument, apart from '?' for an
// unknown option, and print no message of its own.
constexpr const char* kShortOptions = ":d:c:T:jhV";

// Beyond the range of a character, so this option without a short form cannot be mistaken for a
// letter.
constexpr int kLircd = 1000;

// getopt_long finds the end of the table by the row of zeros, which must stay last.
constexpr option kLongOptions[] = {
    {"device", required_argument, nullptr, 'd'},
    {"count", required_argument, nullptr, 'c'},
    {"timeout", required_argument, nullptr, 'T'},
    {"json", no_argument, nullptr, 'j'},
    {"lircd", required_argument, nullptr, kLircd},
    {"mqtt", required_argument, nullptr, kOptMqtt},
    {"mqtt-ca", required_argument, nullptr, kOptMqttCa},
    {"mqtt-password-file", required_argument, nullptr, kOptMqttPasswordFile},
    {"mqtt-id", required_argument, nullptr, kOptMqttId},
    {"mqtt-discovery-prefix", required_argument, nullptr, kOptMqttDiscoveryPrefix},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// A whole number from 1 up.
std::optional<int> parsePositive(const char* text)
{
    // The comparison runs only when a number was parsed; 0 and negative values come back empty,
    // just as text that is no number does.
    const std::optional<int> value = parseWholeNumber(text);
    return value && *value >= 1 ? value : std::nullopt;
}

// Fixes the request type so that the calls below need not name it. The leading :: is needed:
// without it the lookup would stop at this function, which is no template.
ParsedListenArguments usageError(std::string message)
{
    return ::usageError<ListenRequest>(std::move(message));
}

// This machine's name, or "localhost" when it has none.
std::string hostName()
{
    // The array starts as all zeros and gethostname is offered one byte less, so a name cut to fit
    // still ends in a zero.
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

} // namespace

ParsedListenArguments parseListenArguments(int argc, char* argv[])
{
    ListenRequest request;
    request.device = kIrDefaultDevice;
    MqttOptions mqtt;
    startOptionParsing();
    int opt;
    while ((opt = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (opt) {
        case 'd':
            // Checked before it is stored; the last --device given wins, though an earlier bad one
            // is still an error.
            if (const std::optional<std::string> error = deviceOptionError(optarg))
                return usageError(*error);
            request.device = optarg;
            break;
        case 'c':
            // The assignment stands inside the test: an empty result is both stored and refused.
            if (!(request.count = parsePositive(optarg)))
                return usageError("count '" + printable(optarg) + "' is not a whole number from 1 up");
            break;
        case 'T':
            // The order matters: the value may be read only once the parse is known to have given
            // one. Zero and anything above kMaxSeconds are refused.
            if (!(request.timeoutSeconds = parsePositive(optarg)) || *request.timeoutSeconds > kMaxSeconds)
                return usageError("timeout '" + printable(optarg) + "' is not a whole number of seconds from 1 up");
            break;
        case 'j':
            request.json = true;
            break;
        case kLircd:
            // An argument such as --lircd= satisfies getopt_long but names no path.
            if (*optarg == '\0')
                return usageError("empty socket path");
            request.lircdSocket = optarg;
            break;
        case 'h':
            request.action = ListenRequest::Action::Help;
            // Returns at once, so what follows is not looked at and the MQTT check is skipped: "-h
            // --bogus" shows the help, "--bogus -h" is a usage error.
            return ParsedListenArguments{request, {}};
        case 'V':
            request.action = ListenRequest::Action::Version;
            return ParsedListenArguments{request, {}};
        default:
            // The MQTT options, shared with the server.
            if (takeMqttOption(opt, optarg, mqtt))
                break;
            // What gets here is an unknown option, a missing argument, or an option that
            // takeMqttOption did not take.
            return usageError(refusedOptionText(argv, opt, kLongOptions));
        }
    }
    // getopt_long leaves optind at the first argument that is no option. The device is given with
    // -d only, so a bare path is refused.
    if (optind < argc)
        return usageError("unexpected argument '" + printable(argv[optind]) + "'");
    // Only the file's path is passed on; main reads the password from it.
    request.mqttPasswordFile = mqtt.passwordFile;
    const std::string host = hostName();
    // Runs after the loop so that --mqtt-id and --device may come in either order: the default id
    // and the device name are built from the device finally chosen.
    if (const std::optional<std::string> error = checkMqttOptions(
            mqtt, defaultMqttId("mibbet_listen", host, request.device, machineTag()),
            mqttDeviceName("Mibbet listener", host, request.device), request.mqtt))
        return usageError(*error);
    return ParsedListenArguments{request, {}};
}

std::string listenHelpText()
{
    // Adjacent literals are joined before the + applies, and the std::string around the default
    // device is what makes + possible. The frame count is written out in words here, so it does
    // not follow kIrFramesPerSend.
    return "Usage: mibbet-listen [OPTION]...\n"
           "Listen on a serial line and report the infrared command frames received.\n"
           "\n"
           "The line is set to 9600 baud 8N2. Each transmission (up to twelve\n"
           "identical frames) is one line: when it began, the command, how many of\n"
           "the twelve frames arrived, and the median interval between them.\n"
           "\n"
           "  -d, --device=PATH      serial line to read (default " + std::string(kIrDefaultDevice) + ")\n"
           "  -c, --count=N          stop after N transmissions\n"
           "  -T, --timeout=SECONDS  stop after SECONDS without a transmission\n"
           "  -j, --json             one JSON object a line instead of text\n"
           "      --lircd=SOCKET     also tell the clients of SOCKET (irw, irexec) each\n"
           "                         frame, as the infrared daemons do\n"
           "      --mqtt=URL         also tell the broker at mqtt://[USER@]HOST[:PORT] or\n"
           "                         mqtts://... each transmission, as a Home Assistant\n"
           "                         event \"Heard\"\n"
           "      --mqtt-ca=FILE     the CA certificates for mqtts:// (default: the system's)\n"
           "      --mqtt-password-file=FILE  the MQTT user's password, in FILE (one line)\n"
           "      --mqtt-id=ID       the node id in topics (default mibbet_listen_, the host\n"
           "                         name, the device's name and this machine's tag;\n"
           "                         the log says it)\n"
           "      --mqtt-discovery-prefix=PREFIX  where Home Assistant looks (default\n"
           "                         homeassistant)\n"
           "  -h, --help             print this help and exit\n"
           "  -V, --version          print the version and exit\n"
           "\n"
           "Exit status:\n"
           " 0  stopped after --count transmissions, on Ctrl-C, or after --timeout\n"
           "    with at least one transmission seen\n"
           " 1  the line could not be opened or read, or --timeout passed with none\n"
           " 2  usage error\n";
}
