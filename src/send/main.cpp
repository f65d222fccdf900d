// mibbet-send: sends infrared commands and routines from the command line.

#include "cmdline/messages.h"
#include "ir/commands.h"
#include "cmdline/program.h"
#include "ir/failure_text.h"
#include "ir/send_frames.h"
#include "routines/routine_file.h"
#include "routines/step_words.h"
#include "send/arguments.h"
#include "send/ports_text.h"
#include "send/report.h"
#include "send/routine_text.h"
#include "send/run_routine.h"
#include "send/stop_signals.h"
#include "text/printable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

// Says why nothing seems to happen while another program holds the device:
// to a person at a terminal, or with --verbose.
class WaitingWords : public IrProgress {
public:
    explicit WaitingWords(const std::string& device) : device_(printable(device)) {}
    void waitingForDevice() override { printMessage(device_ + ": waiting for another program to finish sending"); }

private:
    std::string device_;
};

// The routines as the sender found them: a broken file in the default
// place costs only the routines, which then fail with its error.
struct Routines {
    RoutineBook book;
    std::optional<RoutineFileError> brokenDefault;
};

class Sender {
public:
    Sender(const SendRequest& request, Routines routines, StopSignals& signals)
        : request_(request), routines_(std::move(routines)), signals_(signals)
    {
        settings_.device = request.device;
        settings_.delayMs = request.delayMs;
        settings_.lockWaitMs = request.waitSeconds * 1000;
        // One run: a capture file holds every transmission of this call.
        settings_.run = &run_;
        settings_.stop = signals.stop().flag();
        if (request.verbose || isatty(STDERR_FILENO) == 1)
            settings_.progress = &waiting_;
    }

    // What a word stands for, or none when it is neither a command nor one
    // of the routines.
    std::optional<SendItem> resolve(const std::string& word) const
    {
        if (const std::optional<int> code = irCommandOfWord(word))
            return SendItem{*code, {}};
        if (routines_.book.count(word) != 0)
            return SendItem{-1, word};
        return std::nullopt;
    }

    // Why word cannot be sent: no such command, or the broken routine file
    // that might have held it.
    std::string unknownWordText(const std::string& word) const
    {
        if (routines_.brokenDefault && isRoutineName(word))
            return routines_.brokenDefault->text();
        return commandWordError(word);
    }

    int sendArguments()
    {
        const std::size_t count = request_.items.size();
        for (std::size_t done = 0; done < count; ++done) {
            const Sent sent = send(request_.items[done]);
            if (sent == Sent::Failed)
                return kExitFailed;
            if (sent == Sent::Stopped || signals_.stopped()) {
                // A lone routine has said how far it got.
                const bool whole = sent == Sent::Done;
                if (count > 1 || request_.items[done].routine.empty())
                    printMessage("stopped after " + std::to_string(done + (whole ? 1 : 0)) + " of "
                                 + std::to_string(count) + (count == 1 ? " command" : " commands"));
                return signals_.exitStatus();
            }
        }
        return kExitOk;
    }

    // Commands from standard input, sent as each line arrives. A bad word or
    // a failed transmission is reported and the loop goes on; the status
    // tells what went wrong at the end. A stop ends it.
    int sendStandardInput()
    {
        bool badWord = false;
        bool failed = false;
        char* line = nullptr;
        std::size_t capacity = 0;
        long number = 0;
        long done = 0;
        ssize_t length = 0;
        while (!signals_.stopped() && (length = getline(&line, &capacity, stdin)) >= 0) {
            ++number;
            // The whole line, a NUL byte included: a word that holds one is
            // a bad word, not the end of the line.
            std::istringstream words(std::string(line, static_cast<std::size_t>(length)));
            std::string word;
            while (!signals_.stopped() && words >> word) {
                if (const std::optional<SendItem> item = resolve(word)) {
                    const Sent sent = send(*item);
                    failed = failed || sent == Sent::Failed;
                    done += sent == Sent::Done ? 1 : 0;
                } else {
                    printMessage("line " + std::to_string(number) + ": " + unknownWordText(word));
                    badWord = true;
                }
            }
        }
        // End of input and a failed read look alike to getline.
        const int readError = errno;
        std::free(line);
        if (signals_.stopped()) {
            printMessage("stopped after " + std::to_string(done) + (done == 1 ? " command" : " commands")
                         + " from standard input");
            return signals_.exitStatus();
        }
        if (std::ferror(stdin)) {
            printMessage(std::string("standard input: ") + errnoText(readError));
            failed = true;
        }
        if (badWord)
            return kExitUsage;
        return failed ? kExitFailed : kExitOk;
    }

private:
    enum class Sent { Done, Failed, Stopped };

    // One command or routine, or its plan on a dry run.
    Sent send(const SendItem& item)
    {
        if (!item.routine.empty())
            return sendRoutine(routines_.book.at(item.routine));
        if (request_.action == SendAction::DryRun) {
            std::fputs(dryRunText(item.code, request_.delayMs).c_str(), stdout);
            std::fflush(stdout);
            return Sent::Done;
        }
        if (signals_.stopped())
            return Sent::Stopped;
        const IrResult result = irTransmit(settings_, item.code);
        if (result.step == IrStep::Cancelled)
            return Sent::Stopped;
        if (!result.ok()) {
            printMessage(irFailureText(request_.device, result) + irMissingPortHint(request_.device, result.error));
            return Sent::Failed;
        }
        if (request_.verbose) {
            if (!result.lineSettingsApplied)
                printMessage(printable(request_.device) + ": not a terminal: line settings not applied");
            printMessage(sentText(request_.device, item.code, result));
        }
        return Sent::Done;
    }

    Sent sendRoutine(const Routine& routine)
    {
        if (request_.action == SendAction::DryRun) {
            std::fputs(routinePlanText(routine, request_.delayMs).c_str(), stdout);
            std::fflush(stdout);
            return Sent::Done;
        }
        switch (runSenderRoutine(routine, settings_, signals_.stop(), request_.verbose).kind) {
        case RoutineOutcome::Kind::Done:
            return Sent::Done;
        case RoutineOutcome::Kind::Failed:
            return Sent::Failed;
        case RoutineOutcome::Kind::Stopped:
            break;
        }
        return Sent::Stopped;
    }

    const SendRequest& request_;
    const Routines routines_;
    StopSignals& signals_;
    WaitingWords waiting_{request_.device};
    IrRun run_;
    IrSettings settings_;
};

int run(const SendRequest& request, Routines routines)
{
    StopSignals signals;
    Sender sender(request, std::move(routines), signals);
    // Every word is known before anything is sent.
    for (const SendItem& item : request.items) {
        if (!item.routine.empty() && !sender.resolve(item.routine))
            return usageFailure(sender.unknownWordText(item.routine));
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

    Routines routines;
    const bool needsRoutines = request.action == SendAction::Send || request.action == SendAction::DryRun
                               || request.action == SendAction::List || request.action == SendAction::CheckRoutines;
    if (needsRoutines) {
        RoutineFileResult loaded = loadRoutines(request.routinesFile);
        if (auto* error = std::get_if<RoutineFileError>(&loaded)) {
            // A file the person named, or the one being checked, must be
            // good; the default one only stands in the way of its routines.
            if (request.routinesFile || request.action == SendAction::CheckRoutines) {
                printMessage(error->text());
                return kExitUsage;
            }
            printMessage("warning: " + error->text() + "; sending without routines");
            routines.brokenDefault = std::move(*error);
        } else {
            routines.book = std::get<RoutineBook>(std::move(loaded));
        }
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
        text = listText() + routineListText(routines.book, request.delayMs);
        break;
    case SendAction::CheckRoutines: {
        const std::optional<std::string> file = findRoutineFile(request.routinesFile);
        if (!file) {
            printMessage(noRoutineFileText());
            return kExitUsage;
        }
        text = printable(*file) + ": " + std::to_string(routines.book.size())
               + (routines.book.size() == 1 ? " routine\n" : " routines\n")
               + routineListText(routines.book, request.delayMs);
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
