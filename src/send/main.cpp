// mibbet-send: sends infrared commands from the command line.

#include "send/arguments.h"
#include "cmdline/messages.h"
#include "cmdline/program.h"
#include "send/ports_text.h"
#include "send/report.h"
#include "ir/failure_text.h"
#include "ir/transmit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// One transmission, or its plan on a dry run. False when it failed.
bool sendOne(const SendRequest& request, const IrSettings& settings, int code)
{
    if (request.action == SendAction::DryRun) {
        std::fputs(dryRunText(code, request.delayMs).c_str(), stdout);
        std::fflush(stdout);
        return true;
    }
    const IrResult result = irTransmit(settings, code);
    if (!result.ok()) {
        printMessage(irFailureText(request.device, result));
        return false;
    }
    if (request.verbose) {
        if (!result.lineSettingsApplied)
            printMessage(irPrintable(request.device) + ": not a terminal: line settings not applied");
        printMessage(sentText(request.device, code, result));
    }
    return true;
}

int sendArguments(const SendRequest& request, const IrSettings& settings)
{
    for (const int code : request.codes) {
        if (!sendOne(request, settings, code))
            return kExitFailed;
    }
    return 0;
}

// Commands from standard input, sent as each line arrives. A bad word or a
// failed transmission is reported and the loop goes on; the status tells
// what went wrong at the end.
int sendStandardInput(const SendRequest& request, const IrSettings& settings)
{
    bool badWord = false;
    bool failed = false;
    char* line = nullptr;
    std::size_t capacity = 0;
    long number = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) {
        ++number;
        // The whole line, a NUL byte included: a word that holds one is a
        // bad word, not the end of the line.
        std::istringstream words(std::string(line, static_cast<std::size_t>(length)));
        std::string word;
        while (words >> word) {
            if (const std::optional<int> code = parseCommandWord(word)) {
                failed = !sendOne(request, settings, *code) || failed;
            } else {
                printMessage("line " + std::to_string(number) + ": " + commandWordError(word));
                badWord = true;
            }
        }
    }
    // End of input and a failed read look alike to getline.
    if (std::ferror(stdin)) {
        printMessage(std::string("standard input: ") + irErrorText(errno));
        failed = true;
    }
    std::free(line);
    if (badWord)
        return kExitUsage;
    return failed ? kExitFailed : 0;
}

int run(const SendRequest& request)
{
    IrSettings settings;
    settings.device = request.device;
    settings.delayMs = request.delayMs;
    settings.lockWaitMs = request.waitSeconds * 1000;
    const int status = request.fromStdin ? sendStandardInput(request, settings) : sendArguments(request, settings);
    if (!finishStandardOutput())
        return kExitFailed;
    return status;
}

} // namespace

int main(int argc, char* argv[])
{
    startProgram("mibbet-send");
    const ParsedArguments parsed = parseArguments(argc, argv);
    if (!parsed.request)
        return usageFailure(parsed.error);

    const SendRequest& request = *parsed.request;
    std::string text;
    switch (request.action) {
    case SendAction::Send:
    case SendAction::DryRun:
        return run(request);
    case SendAction::Help:
        text = helpText();
        break;
    case SendAction::Version:
        text = versionText();
        break;
    case SendAction::List:
        text = listText();
        break;
    case SendAction::Ports:
        text = portsText(findSerialPorts());
        if (text.empty())
            printMessage("no serial ports found");
        break;
    }
    return printText(text);
}
