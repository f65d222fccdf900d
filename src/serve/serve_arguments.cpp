/*
 * Turns the command line into one ServeRequest, or into a usage error at the first mistake met.
 * parseServeArguments works in two passes: the option loop judges each value on its own, and the
 * checks after it judge what depends on several options, since these may come in any order.
 * parseListenAddress serves both the HTTP and the lircd TCP address, and its loopback answer
 * decides what is refused: lircd TCP beyond loopback, and HTTP beyond loopback without a token
 * file. Parsing only notes the token file's name; readToken is a separate call that reads it.
 */
#include "serve/serve_arguments.h"

#include "text/numbers.h"
#include "cmdline/options.h"
#include "cmdline/secret_file.h"
#include "ir/defaults.h"
#include "ir/failure_text.h"
#include "mqtt/machine_tag.h"
#include "serve/page_address.h"
#include "text/printable.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The leading colon makes getopt_long print nothing itself and return ':' for a missing argument,
// apart from '?' for an unknown option, so that the refusal can be worded here. A colon after a
// letter means that it takes an argument; h and V take none.
constexpr const char* kShortOptions = ":l:d:t:k:q:r:m:hV";

// Long options without a short form (the MQTT ones are the toolkit's).
constexpr int kLircd = 1003;
// These values lie beyond any character, so they cannot meet a short option's letter in the
// switch. They must also differ from the kOptMqtt values in the same table, which would otherwise
// land in the wrong case.
constexpr int kLircdTcp = 1004;
constexpr int kLircdMode = 1005;
constexpr int kLircdGroup = 1006;
constexpr int kMqttForget = 1007;

// With a null flag, getopt_long returns the last field of the row, which the switch then handles.
// The row of zeros ends the table and must stay last. A new option needs a row here, a case in
// parseServeArguments and a line in serveHelpText.
constexpr option kLongOptions[] = {
    {"listen", required_argument, nullptr, 'l'},
    {"device", required_argument, nullptr, 'd'},
    {"delay", required_argument, nullptr, 't'},
    {"token-file", required_argument, nullptr, 'k'},
    {"queue", required_argument, nullptr, 'q'},
    {"routines", required_argument, nullptr, 'r'},
    {"mqtt", required_argument, nullptr, 'm'},
    {"mqtt-ca", required_argument, nullptr, kOptMqttCa},
    {"mqtt-password-file", required_argument, nullptr, kOptMqttPasswordFile},
    {"mqtt-id", required_argument, nullptr, kOptMqttId},
    {"mqtt-discovery-prefix", required_argument, nullptr, kOptMqttDiscoveryPrefix},
    {"mqtt-forget", no_argument, nullptr, kMqttForget},
    {"lircd", required_argument, nullptr, kLircd},
    {"lircd-tcp", required_argument, nullptr, kLircdTcp},
    {"lircd-mode", required_argument, nullptr, kLircdMode},
    {"lircd-group", required_argument, nullptr, kLircdGroup},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// An octal mode for a socket file: 0660, 660, 0666; no more than 0777.
std::optional<mode_t> parseSocketMode(const char* text)
{
    // The digits are checked first because strtoul would also take leading white space, a sign, or
    // a number followed by other text. Four digits at most also rule out overflow.
    const std::string_view digits = text;
    if (digits.empty() || digits.size() > 4
        || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; }))
        return std::nullopt;
    // Four octal digits can still exceed the permission bits: 1777 is 1023, above 0777 (511), and
    // is refused.
    const unsigned long mode = std::strtoul(text, nullptr, 8);
    return mode <= 0777 ? std::optional<mode_t>(static_cast<mode_t>(mode)) : std::nullopt;
}

// A group by its name or its number.
std::optional<gid_t> groupNamed(const char* name)
{
    // getgrnam_r puts the entry's strings in this buffer and answers ERANGE when it is too small.
    // The loop doubles it from 4096 bytes up to 1 MiB, which gets one last try.
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    while (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // found stays null both when there is no such group and when the lookup failed, so either way
    // the text is tried as a number next.
    if (found != nullptr)
        return found->gr_gid;
    // The name comes first: a group that is called 100 wins over the group id 100.
    if (const std::optional<int> number = parseWholeNumber(name))
        return static_cast<gid_t>(*number);
    return std::nullopt;
}

// Fixes the result type, so that callers pass only the message. The :: in the body is needed,
// because this function hides the template of the same name.
ParsedServeArguments usageError(std::string message)
{
    return ::usageError<ServeRequest>(std::move(message));
}

} // namespace

bool parseListenAddress(const std::string& text, sockaddr_storage& address, bool& loopback)
{
    // The last colon splits host from port, since an IPv6 address has colons of its own:
    // [::1]:8470 gives [::1] and 8470.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = text.substr(0, colon);
    // A port above 65535 would lose its high bits in the 16-bit casts below; 65536 would turn into
    // 0.
    const std::optional<int> port = parseWholeNumber(std::string_view(text).substr(colon + 1));
    if (!port || *port > 65535)
        return false;
    // Clears what the caller's storage held, including fields not set below, such as the IPv6
    // scope. A later failure leaves address changed, so callers may use it only after true.
    address = sockaddr_storage{};
    // localhost means the IPv4 loopback here and is never looked up. inet_pton takes only numeric
    // addresses, so other host names are refused.
    if (host == "localhost")
        host = "127.0.0.1";
    // IPv6 needs its brackets: ::1:8470 is split into ::1 and 8470, goes on to the IPv4 branch and
    // fails there.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(*port));
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) != 1)
            return false;
        loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)
                   || (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127);
        return true;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(*port));
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1)
        return false;
    loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    return true;
}

std::string tokenRecipe()
{
    // The parentheses run umask in a subshell, so the file is private from its creation while the
    // user's own shell keeps its umask. 24 random bytes become 32 base64 characters, well above
    // kMinTokenLength.
    return "make one with\n"
           "  (umask 077; head -c 24 /dev/urandom | base64 > ~/.mibbet-token)\n"
           "and start with --token-file ~/.mibbet-token";
}

std::optional<std::string> readToken(const std::string& path, std::string& error, std::string& warning)
{
    std::optional<std::string> token = readSecretFile(path, "token", error, warning);
    // The message names the file but never shows the token. 15 characters are refused, 16
    // accepted.
    if (token && token->size() < kMinTokenLength) {
        error = printable(path) + ": the token is shorter than " + std::to_string(kMinTokenLength)
                + " characters, too easy to guess; " + tokenRecipe();
        return std::nullopt;
    }
    return token;
}

ParsedServeArguments parseServeArguments(int argc, char* argv[])
{
    ServeRequest request;
    // The struct itself starts with an empty device and a delay of 0; the real defaults are set
    // here, before options can replace them.
    request.device = kIrDefaultDevice;
    request.delayMs = kIrDefaultDelayMs;
    MqttOptions mqtt;
    startOptionParsing();
    int opt;
    while ((opt = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (opt) {
        case 'l':
            // Only stored for now: "off" is no address, and whether another address is allowed
            // depends on --token-file, which may still follow.
            request.listenText = optarg;
            break;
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
        case 'k':
            request.tokenFile = optarg;
            break;
        case 'r':
            if (*optarg == '\0')
                return usageError("empty routine file name");
            request.routinesFile = optarg;
            break;
        case 'q': {
            const std::optional<int> queue = parseWholeNumber(optarg);
            if (!queue || *queue < 1 || *queue > kMaxQueue)
                return usageError("queue " + quoted(optarg) + " is not a whole number from 1 to "
                                  + std::to_string(kMaxQueue));
            request.queue = *queue;
            break;
        }
        case 'm':
            mqtt.url = optarg;
            break;
        case kMqttForget:
            request.mqttForget = true;
            break;
        case kLircdMode: {
            const std::optional<mode_t> mode = parseSocketMode(optarg);
            if (!mode)
                return usageError("--lircd-mode " + quoted(optarg) + " is not a mode in octal, such as 0660 or 0666");
            request.lircdMode = *mode;
            break;
        }
        case kLircdGroup: {
            const std::optional<gid_t> group = groupNamed(optarg);
            if (!group)
                return usageError("--lircd-group " + quoted(optarg) + " is no group of this machine");
            request.lircdGroup = *group;
            break;
        }
        case kLircd:
            if (*optarg == '\0')
                return usageError("empty socket path");
            request.lircdSocket = optarg;
            break;
        case kLircdTcp: {
            // Parsed into locals, so request.lircdTcp is set only once the address has passed both
            // checks. No token can lift the loopback rule, so it can be judged at once.
            sockaddr_storage address{};
            bool loopback = false;
            if (!parseListenAddress(optarg, address, loopback))
                return usageError("--lircd-tcp address '" + printable(optarg)
                                  + "' is not ADDR:PORT (an IPv4 address, [an IPv6 address] or localhost)");
            if (!loopback)
                return usageError("refusing --lircd-tcp " + printable(optarg)
                                  + ": the protocol has no authentication, so it is served on loopback only");
            request.lircdTcp = address;
            break;
        }
        case 'h':
            // Ends the parsing here: -h --queue=0 gives the help, while --queue=0 -h reports the
            // queue first.
            request.action = ServeRequest::Action::Help;
            return ParsedServeArguments{request, {}};
        case 'V':
            request.action = ServeRequest::Action::Version;
            return ParsedServeArguments{request, {}};
        // getopt_long's '?' and ':' arrive here as well as the MQTT options; what takeMqttOption
        // does not take is refused.
        default:
            // The other MQTT options, shared with the listener.
            if (takeMqttOption(opt, optarg, mqtt))
                break;
            return usageError(refusedOptionText(argv, opt, kLongOptions));
        }
    }
    // getopt_long leaves optind at the first argument that is no option, and this program takes
    // none.
    if (optind < argc)
        return usageError("unexpected argument '" + printable(argv[optind]) + "'");
    if (request.device.size() >= kIrDevicePathSize)
        return usageError(irPathTooLongText());
    request.mqttPasswordFile = mqtt.passwordFile;
    // Has to follow the loop, as the default id and name are built from the final device: a
    // --device after --mqtt still counts. The settings arrive in request.mqtt, which the checks
    // below rely on.
    if (const std::optional<std::string> error = checkMqttOptions(
            mqtt, defaultMqttId("mibbet", machineName(), request.device, machineTag()),
            mqttDeviceName("Mibbet", machineName(), request.device), request.mqtt))
        return usageError(*error);
    // Returns before the listen address is looked at, so http is still true and address still zero
    // in this request.
    if (request.mqttForget) {
        if (!request.mqtt)
            return usageError("--mqtt-forget goes with --mqtt");
        return ParsedServeArguments{request, {}};
    }
    // Mode and group belong to the socket file, so --lircd-tcp alone does not satisfy them.
    if ((request.lircdMode != kDefaultLircdMode || request.lircdGroup) && !request.lircdSocket)
        return usageError("--lircd-mode and --lircd-group go with --lircd");
    // The token rule is skipped, as no HTTP is served. address stays zero, and Server::start reads
    // it only when http is true.
    if (request.listenText == "off") {
        request.http = false;
        if (!request.mqtt && !request.lircdSocket && !request.lircdTcp)
            return usageError("--listen off serves nothing without --mqtt or --lircd");
        return ParsedServeArguments{request, {}};
    }
    if (!parseListenAddress(request.listenText, request.address, request.loopback))
        return usageError("listen address '" + printable(request.listenText)
                          + "' is not ADDR:PORT (an IPv4 address, [an IPv6 address] or localhost)");
    if (!request.loopback && !request.tokenFile)
        return usageError("refusing to listen on " + printable(request.listenText)
                          + ", which is not loopback, without a token; " + tokenRecipe());
    return ParsedServeArguments{request, {}};
}

std::string serveHelpText()
{
    // The first literal is made a std::string so that + joins text; two plain literals cannot be
    // added. Defaults and the delay range come from the constants and helpers used in parsing, so
    // the help follows when they change.
    return std::string("Usage: mibbet-serve [OPTION]...\n"
                       "Own the infrared port and serve a remote control page and a JSON API.\n"
                       "\n"
                       "  -l, --listen=ADDR:PORT   where to listen (default ")
           + kDefaultListen
           + "); an address\n"
             "                           that is not loopback needs --token-file; off\n"
             "                           serves no HTTP (with --mqtt)\n"
             "  -d, --device=PATH        serial device to send through (default "
           + kIrDefaultDevice + ")\n" + "  -t, --delay=MS           default pause before each frame, " + irDelayRangeText() + " ms"
           + " (default " + std::to_string(kIrDefaultDelayMs)
           + ")\n"
             "  -k, --token-file=FILE    every /api/ request needs the token in FILE (one line)\n"
             "  -m, --mqtt=URL           also take commands over MQTT from the broker at\n"
             "                           mqtt://[USER@]HOST[:PORT] or mqtts://..., with Home\n"
             "                           Assistant's discovery\n"
             "      --mqtt-ca=FILE       the CA certificates for mqtts:// (default: the system's)\n"
             "      --mqtt-password-file=FILE  the MQTT user's password, in FILE (one line)\n"
             "      --mqtt-id=ID         the node id in topics (default mibbet_, the host\n"
             "                           name, the device's name and this machine's tag;\n"
             "                           the log says it)\n"
             "      --mqtt-discovery-prefix=PREFIX  where Home Assistant looks (default\n"
             "                           homeassistant)\n"
             "      --mqtt-forget        clear what this id left retained on the broker\n"
             "                           (buttons, sensor, status) and exit\n"
             "  -r, --routines=FILE      the routines to serve (default: the first of\n"
             "                           $XDG_CONFIG_HOME/mibbet/routines.toml and\n"
             "                           /etc/mibbet/routines.toml that exists); SIGHUP\n"
             "                           reads the file again\n"
             "      --lircd=SOCKET       also speak the infrared daemons' protocol (irsend)\n"
             "                           on a Unix socket, remote \"mibbet\"\n"
             "      --lircd-mode=MODE    the socket's permissions, in octal (default 0660)\n"
             "      --lircd-group=GROUP  the socket's group, whose members may connect\n"
             "      --lircd-tcp=ADDR:PORT  the same on TCP, loopback only; port 0 takes a\n"
             "                           free one and prints it\n"
             "  -q, --queue=N            commands that may wait besides the one being sent\n"
             "                           (default "
           + std::to_string(kDefaultQueue)
           + "); more are refused with 429\n"
             "  -h, --help               print this help and exit\n"
             "  -V, --version            print the version and exit\n"
             "\n"
             "Once it listens it prints the address to open, with the token in the\n"
             "fragment (#token=...), which no request carries. SIGTERM or SIGINT stop it:\n"
             "the transmission in progress finishes, waiting commands are answered 503.\n";
}
