// mibbet-send: sends infrared commands and routines from the command line.

#include "cmdline/messages.h"
#include "cmdline/program.h"
#include "ir/failure_text.h"
#include "ir/transmit.h"
#include "routines/routine_file.h"
#include "routines/step_words.h"
#include "send/arguments.h"
#include "send/ports_text.h"
#include "send/report.h"
#include "send/routine_text.h"
#include "send/run_routine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

class Sender {
public:
    Sender(const SendRequest& request, RoutineBook routines) : request_(request), routines_(std::move(routines))
    {
        settings_.device = request.device;
        settings_.delayMs = request.delayMs;
        settings_.lockWaitMs = request.waitSeconds * 1000;
    }

    // What a word stands for, or none when it is neither a command nor one
    // of the routines.
    std::optional<SendItem> resolve(const std::string& word) const
    {
        if (const std::optional<int> code = parseCommandWord(word))
            return SendItem{*code, {}};
        if (routines_.count(word) != 0)
            return SendItem{-1, word};
        return std::nullopt;
    }

    // One command or routine, or its plan on a dry run: 0, kExitFailed, or
    // the status of a routine stopped by a signal.
    int send(const SendItem& item) const
    {
        if (!item.routine.empty())
            return sendRoutine(routines_.at(item.routine));
        if (request_.action == SendAction::DryRun) {
            std::fputs(dryRunText(item.code, request_.delayMs).c_str(), stdout);
            std::fflush(stdout);
            return kExitOk;
        }
        const IrResult result = irTransmit(settings_, item.code);
        if (!result.ok()) {
            printMessage(irFailureText(request_.device, result));
            return kExitFailed;
        }
        if (request_.verbose) {
            if (!result.lineSettingsApplied)
                printMessage(irPrintable(request_.device) + ": not a terminal: line settings not applied");
            printMessage(sentText(request_.device, item.code, result));
        }
        return kExitOk;
    }

    int sendArguments() const
    {
        for (const SendItem& item : request_.items) {
            if (const int status = send(item); status != kExitOk)
                return status;
        }
        return kExitOk;
    }

    // Commands from standard input, sent as each line arrives. A bad word or
    // a failed transmission is reported and the loop goes on; the status
    // tells what went wrong at the end. A routine stopped by a signal ends it.
    int sendStandardInput() const
    {
        bool badWord = false;
        bool failed = false;
        char* line = nullptr;
        std::size_t capacity = 0;
        long number = 0;
        ssize_t length;
        int stopped = 0;
        while (stopped == 0 && (length = getline(&line, &capacity, stdin)) >= 0) {
            ++number;
            // The whole line, a NUL byte included: a word that holds one is
            // a bad word, not the end of the line.
            std::istringstream words(std::string(line, static_cast<std::size_t>(length)));
            std::string word;
            while (stopped == 0 && words >> word) {
                if (const std::optional<SendItem> item = resolve(word)) {
                    const int status = send(*item);
                    failed = failed || status == kExitFailed;
                    stopped = status > kExitUsage ? status : 0;
                } else {
                    printMessage("line " + std::to_string(number) + ": " + commandWordError(word));
                    badWord = true;
                }
            }
        }
        // End of input and a failed read look alike to getline.
        if (stopped == 0 && std::ferror(stdin)) {
            printMessage(std::string("standard input: ") + irErrorText(errno));
            failed = true;
        }
        std::free(line);
        if (stopped != 0)
            return stopped;
        if (badWord)
            return kExitUsage;
        return failed ? kExitFailed : kExitOk;
    }

private:
    int sendRoutine(const Routine& routine) const
    {
        if (request_.action == SendAction::DryRun) {
            std::fputs(routinePlanText(routine, request_.delayMs).c_str(), stdout);
            std::fflush(stdout);
            return kExitOk;
        }
        return runSenderRoutine(routine, settings_, request_.verbose);
    }

    const SendRequest& request_;
    const RoutineBook routines_;
    IrSettings settings_;
};

int run(const SendRequest& request, RoutineBook routines)
{
    const Sender sender(request, std::move(routines));
    // Every word is known before anything is sent.
    for (const SendItem& item : request.items) {
        if (!item.routine.empty() && !sender.resolve(item.routine))
            return usageFailure(commandWordError(item.routine));
    }
    const int status = request.fromStdin ? sender.sendStandardInput() : sender.sendArguments();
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

    RoutineBook routines;
    const bool needsRoutines = request.action == SendAction::Send || request.action == SendAction::DryRun
                               || request.action == SendAction::List || request.action == SendAction::CheckRoutines;
    if (needsRoutines) {
        RoutineFileResult loaded = loadRoutines(request.routinesFile);
        if (const auto* error = std::get_if<RoutineFileError>(&loaded)) {
            printMessage(error->text());
            return kExitUsage;
        }
        routines = std::get<RoutineBook>(std::move(loaded));
    }

    std::string text;
    switch (request.action) {
    case SendAction::Send:
    case SendAction::DryRun:
        return run(request, std::move(routines));
    case SendAction::Help:
        text = helpText();
        break;
    case SendAction::Version:
        text = versionText();
        break;
    case SendAction::List:
        text = listText() + routineListText(routines, request.delayMs);
        break;
    case SendAction::CheckRoutines: {
        const std::optional<std::string> file = findRoutineFile(request.routinesFile);
        if (!file) {
            printMessage("no routine file: none named with --routines, and neither "
                         "$XDG_CONFIG_HOME/mibbet/routines.toml nor /etc/mibbet/routines.toml exists");
            return kExitUsage;
        }
        text = irPrintable(*file) + ": " + std::to_string(routines.size())
               + (routines.size() == 1 ? " routine\n" : " routines\n") + routineListText(routines, request.delayMs);
        break;
    }
    case SendAction::Ports:
        text = portsText(findSerialPorts());
        if (text.empty())
            printMessage("no serial ports found");
        break;
    }
    return printText(text);
}
