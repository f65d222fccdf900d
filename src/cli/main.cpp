// mibbet-send: sends infrared commands from the command line.

#include "cli/arguments.h"
#include "cli/report.h"
#include "ir/transmitter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// What was printed must have reached standard output (a full disk or a
// closed pipe is a failure, not a success).
int finishOutput()
{
    // The flush forces buffered text out, so a write error shows here; ferror also catches one
    // left by an earlier write.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "mibbet-send: standard output: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    return 0;
}

int send(const SendRequest& request)
{
    // transmitIrCommand takes only a code, so the device and the delay must be set before the
    // first call.
    setIrDevice(request.device.c_str());
    setIrDelay(request.delayMs);
    for (const int code : request.codes) {
        const IrResult result = transmitIrCommand(code);
        // The first failure ends the run: with codes 3, 5 and 7 and a failure at 5, 7 is not sent.
        if (!result.ok()) {
            std::fprintf(stderr, "mibbet-send: %s\n", failureText(request.device, result).c_str());
            return kExitFailed;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const ParsedArguments parsed = parseArguments(argc, argv);
    // An empty request means a usage error, and this check must stay ahead of the dereference
    // below.
    if (!parsed.request) {
        std::fprintf(stderr, "mibbet-send: %s (try 'mibbet-send --help')\n", parsed.error.c_str());
        return kExitUsage;
    }

    const SendRequest& request = *parsed.request;
    std::string text;
    switch (request.action) {
    case SendAction::Send:
        // Sending puts nothing on standard output, so it returns its own status; the other actions
        // fill text and share the print and flush below.
        return send(request);
    case SendAction::Help:
        text = helpText();
        break;
    case SendAction::Version:
        text = versionText();
        break;
    case SendAction::List:
        text = listText();
        break;
    case SendAction::DryRun:
        text = dryRunText(request);
        break;
    }
    std::fputs(text.c_str(), stdout);
    return finishOutput();
}
