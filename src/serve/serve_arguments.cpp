#include "serve/serve_arguments.h"

#include "cmdline/numbers.h"
#include "cmdline/options.h"
#include "ir/defaults.h"
#include "ir/failure_text.h"
#include "serve/page_address.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kShortOptions = ":l:d:t:k:q:r:m:hV";

// Long options without a short form.
constexpr int kMqttCa = 1000;
constexpr int kMqttPasswordFile = 1001;
constexpr int kMqttId = 1002;
constexpr int kLircd = 1003;
constexpr int kLircdTcp = 1004;

constexpr option kLongOptions[] = {
    {"listen", required_argument, nullptr, 'l'},
    {"device", required_argument, nullptr, 'd'},
    {"delay", required_argument, nullptr, 't'},
    {"token-file", required_argument, nullptr, 'k'},
    {"queue", required_argument, nullptr, 'q'},
    {"routines", required_argument, nullptr, 'r'},
    {"mqtt", required_argument, nullptr, 'm'},
    {"mqtt-ca", required_argument, nullptr, kMqttCa},
    {"mqtt-password-file", required_argument, nullptr, kMqttPasswordFile},
    {"mqtt-id", required_argument, nullptr, kMqttId},
    {"lircd", required_argument, nullptr, kLircd},
    {"lircd-tcp", required_argument, nullptr, kLircdTcp},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

ParsedServeArguments usageError(std::string message)
{
    return ::usageError<ServeRequest>(std::move(message));
}

std::string trimmed(const std::string& text)
{
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), space);
    auto end = std::find_if_not(text.rbegin(), text.rend(), space).base();
    return begin < end ? std::string(begin, end) : std::string();
}

} // namespace

bool parseListenAddress(const std::string& text, sockaddr_storage& address, bool& loopback)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = text.substr(0, colon);
    const std::optional<int> port = parseWholeNumber(std::string_view(text).substr(colon + 1));
    if (!port || *port > 65535)
        return false;
    address = sockaddr_storage{};
    if (host == "localhost")
        host = "127.0.0.1";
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
    return "make one with\n"
           "  (umask 077; head -c 24 /dev/urandom | base64 > ~/.mibbet-token)\n"
           "and start with --token-file ~/.mibbet-token";
}

std::optional<std::string> readSecretFile(const std::string& path, const char* what, std::string& error,
                                          std::string& warning)
{
    // Non-blocking, so that a FIFO with no writer cannot hang the start;
    // only a regular file is read, and only its first few KiB.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = irPrintable(path) + ": " + irErrorText(errno);
        return std::nullopt;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = irPrintable(path) + ": the " + what + " file is not a regular file";
        return std::nullopt;
    }
    char buffer[kMaxTokenFileSize + 1];
    std::size_t size = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = irPrintable(path) + ": " + irErrorText(errno);
            close(fd);
            return std::nullopt;
        }
        size += static_cast<std::size_t>(n);
        if (n == 0 || size == sizeof buffer)
            break;
    }
    close(fd);
    if (size > kMaxTokenFileSize) {
        error = irPrintable(path) + ": the " + what + " file is larger than " + std::to_string(kMaxTokenFileSize) + " bytes";
        return std::nullopt;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        warning = irPrintable(path) + ": warning: other users may read or change the " + what + " file; chmod 600 it";
    const std::string token = trimmed(std::string(buffer, size));
    if (token.empty()) {
        error = irPrintable(path) + ": the " + what + " file is empty";
        return std::nullopt;
    }
    if (token.find_first_of("\r\n") != std::string::npos) {
        error = irPrintable(path) + ": the " + what + " file must hold one line";
        return std::nullopt;
    }
    if (std::any_of(token.begin(), token.end(), [](unsigned char c) { return c < 0x21 || c > 0x7E; })) {
        error = irPrintable(path) + ": the " + what + " must be printable ASCII without blanks";
        return std::nullopt;
    }
    return token;
}

std::optional<std::string> readToken(const std::string& path, std::string& error, std::string& warning)
{
    std::optional<std::string> token = readSecretFile(path, "token", error, warning);
    if (token && token->size() < kMinTokenLength) {
        error = irPrintable(path) + ": the token is shorter than " + std::to_string(kMinTokenLength)
                + " characters, too easy to guess; " + tokenRecipe();
        return std::nullopt;
    }
    return token;
}

ParsedServeArguments parseServeArguments(int argc, char* argv[])
{
    ServeRequest request;
    request.device = kIrDefaultDevice;
    request.delayMs = kIrDefaultDelayMs;
    std::optional<std::string> mqttUrl;
    std::optional<std::string> mqttCa;
    std::optional<std::string> mqttId;
    startOptionParsing();
    int opt;
    while ((opt = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (opt) {
        case 'l':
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
            mqttUrl = optarg;
            break;
        case kMqttCa:
            mqttCa = optarg;
            break;
        case kMqttPasswordFile:
            request.mqttPasswordFile = optarg;
            break;
        case kMqttId:
            mqttId = optarg;
            break;
        case kLircd:
            if (*optarg == '\0')
                return usageError("empty socket path");
            request.lircdSocket = optarg;
            break;
        case kLircdTcp: {
            sockaddr_storage address{};
            bool loopback = false;
            if (!parseListenAddress(optarg, address, loopback))
                return usageError("--lircd-tcp address '" + irPrintable(optarg)
                                  + "' is not ADDR:PORT (an IPv4 address, [an IPv6 address] or localhost)");
            if (!loopback)
                return usageError("refusing --lircd-tcp " + irPrintable(optarg)
                                  + ": the protocol has no authentication, so it is served on loopback only");
            request.lircdTcp = address;
            break;
        }
        case 'h':
            request.action = ServeRequest::Action::Help;
            return ParsedServeArguments{request, {}};
        case 'V':
            request.action = ServeRequest::Action::Version;
            return ParsedServeArguments{request, {}};
        default:
            return usageError(refusedOptionText(argv, opt, kLongOptions));
        }
    }
    if (optind < argc)
        return usageError("unexpected argument '" + irPrintable(argv[optind]) + "'");
    if (request.device.size() >= kIrDevicePathSize)
        return usageError(irPathTooLongText());
    if (mqttUrl) {
        MqttSettings mqtt;
        std::string error;
        if (!parseMqttUrl(*mqttUrl, mqtt, error))
            return usageError(error);
        mqtt.caFile = mqttCa;
        mqtt.id = mqttId.value_or(defaultMqttId(machineName()));
        if (!isMqttId(mqtt.id))
            return usageError("MQTT id '" + irPrintable(mqtt.id) + "' is not 1 to 64 letters, digits, '_' or '-'");
        request.mqtt = mqtt;
    } else if (mqttCa || mqttId || request.mqttPasswordFile) {
        return usageError("--mqtt-ca, --mqtt-id and --mqtt-password-file go with --mqtt");
    }
    if (request.listenText == "off") {
        request.http = false;
        if (!request.mqtt && !request.lircdSocket && !request.lircdTcp)
            return usageError("--listen off serves nothing without --mqtt or --lircd");
        return ParsedServeArguments{request, {}};
    }
    if (!parseListenAddress(request.listenText, request.address, request.loopback))
        return usageError("listen address '" + irPrintable(request.listenText)
                          + "' is not ADDR:PORT (an IPv4 address, [an IPv6 address] or localhost)");
    if (!request.loopback && !request.tokenFile)
        return usageError("refusing to listen on " + irPrintable(request.listenText)
                          + ", which is not loopback, without a token; " + tokenRecipe());
    return ParsedServeArguments{request, {}};
}

std::string serveHelpText()
{
    return std::string("Usage: mibbet-serve [OPTION]...\n"
                       "Own the infrared port and serve a remote control page and a JSON API.\n"
                       "\n"
                       "  -l, --listen=ADDR:PORT   where to listen (default ")
           + kDefaultListen
           + "); an address\n"
             "                           that is not loopback needs --token-file; off\n"
             "                           serves no HTTP (with --mqtt)\n"
             "  -d, --device=PATH        serial device to send through (default "
           + kIrDefaultDevice + ")\n" + "  -t, --delay=MS           default pause before each frame, " + delayRangeText()
           + " (default " + std::to_string(kIrDefaultDelayMs)
           + ")\n"
             "  -k, --token-file=FILE    every /api/ request needs the token in FILE (one line)\n"
             "  -m, --mqtt=URL           also take commands over MQTT from the broker at\n"
             "                           mqtt://[USER@]HOST[:PORT] or mqtts://..., with Home\n"
             "                           Assistant's discovery\n"
             "      --mqtt-ca=FILE       the CA certificates for mqtts:// (default: the system's)\n"
             "      --mqtt-password-file=FILE  the MQTT user's password, in FILE (one line)\n"
             "      --mqtt-id=ID         the node id in topics (default mibbet_ and the host name)\n"
             "  -r, --routines=FILE      the routines to serve (default: the first of\n"
             "                           $XDG_CONFIG_HOME/mibbet/routines.toml and\n"
             "                           /etc/mibbet/routines.toml that exists); SIGHUP\n"
             "                           reads the file again\n"
             "      --lircd=SOCKET       also speak the infrared daemons' protocol (irsend)\n"
             "                           on a Unix socket, remote \"mibbet\"\n"
             "      --lircd-tcp=ADDR:PORT  the same on TCP, loopback only\n"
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
