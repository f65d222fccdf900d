// mibbet-serve: owns the infrared port and serves a remote page and API.

#include "cmdline/messages.h"
#include "cmdline/program.h"
#include "cmdline/secret_file.h"
#include "routines/routine_file.h"
#include "serve/forget.h"
#include "serve/serve_arguments.h"
#include "serve/server.h"
#include "text/printable.h"

#include <csignal>

#include <pthread.h>

namespace {

// Signals are decided here: a vanished client is no reason to die, and
// SIGTERM, SIGINT and SIGHUP reach the loop alone (through a signalfd),
// blocked in every thread, the one that transmits included.
bool takeSignals()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGHUP);
    if (const int failed = pthread_sigmask(SIG_BLOCK, &taken, nullptr); failed != 0) {
        printMessage(std::string("pthread_sigmask: ") + errnoText(failed));
        return false;
    }
    return true;
}

// A secret read from its file, a warning said when others may read it.
template <typename Read>
bool readSecret(Read read)
{
    std::string error;
    std::string warning;
    if (!read(error, warning)) {
        printMessage(error);
        return false;
    }
    if (!warning.empty())
        printMessage(warning);
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    startProgram("mibbet-serve");
    const ParsedServeArguments parsed = parseServeArguments(argc, argv);
    if (!parsed.request)
        return usageFailure(parsed.error);
    const ServeRequest& request = *parsed.request;
    if (request.action == ServeRequest::Action::Help)
        return printText(serveHelpText());
    if (request.action == ServeRequest::Action::Version)
        return printText(versionLine());

    std::optional<std::string> token;
    if (request.tokenFile && !readSecret([&](std::string& error, std::string& warning) {
            return (token = readToken(*request.tokenFile, error, warning)).has_value();
        }))
        return kExitUsage;
    if (!takeSignals())
        return kExitFailed;
    std::optional<MqttSettings> mqtt = request.mqtt;
    if (mqtt && request.mqttPasswordFile && !readSecret([&](std::string& error, std::string& warning) {
            return (mqtt->password = readSecretFile(*request.mqttPasswordFile, "password", error, warning))
                .has_value();
        }))
        return kExitUsage;
    if (request.mqttForget)
        return forgetNode(*mqtt);

    RoutineFileResult loaded = loadRoutines(request.routinesFile);
    if (const auto* failure = std::get_if<RoutineFileError>(&loaded)) {
        printMessage(failure->text());
        return kExitUsage;
    }
    Server server(request, token, mqtt, std::get<RoutineBook>(std::move(loaded)));
    std::string error;
    if (!server.start(error)) {
        printMessage(error);
        return kExitFailed;
    }
    server.sayWhere();
    if (!finishStandardOutput())
        return kExitFailed;
    return server.run();
}
