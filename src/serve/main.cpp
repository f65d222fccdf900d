// mibbet-serve: owns the infrared port and serves a remote page and API.

#include "cmdline/messages.h"
#include "cmdline/program.h"
#include "serve/api.h"
#include "ir/failure_text.h"
#include "serve/http_server.h"
#include "serve/lircd_server.h"
#include "serve/log.h"
#include "serve/mqtt_bridge.h"
#include "serve/page_address.h"
#include "serve/routine_library.h"
#include "routines/routine_file.h"
#include "serve/send_queue.h"
#include "serve/serve_arguments.h"

#include <csignal>
#include <memory>
#include <cstdio>

#include <pthread.h>
#include <unistd.h>


namespace {

// SIGHUP: a good file replaces the routines for the jobs that start after
// it; a bad one keeps the old ones, and the log says where it is bad.
void readRoutinesAgain(const std::optional<std::string>& named, RoutineLibrary& routines)
{
    const std::optional<std::string> file = findRoutineFile(named);
    if (!file) {
        routines.replace({});
        logLine("SIGHUP: no routine file; serving no routines");
        return;
    }
    RoutineFileResult loaded = readRoutineFile(*file);
    if (const auto* failure = std::get_if<RoutineFileError>(&loaded)) {
        logLine("SIGHUP: " + failure->text() + "; keeping the routines as they were");
        return;
    }
    const std::size_t count = std::get<RoutineBook>(loaded).size();
    routines.replace(std::get<RoutineBook>(std::move(loaded)));
    logLine("SIGHUP: read " + irPrintable(*file) + " again: " + std::to_string(count) + " routines");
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
    if (request.tokenFile) {
        std::string error;
        std::string warning;
        if (!(token = readToken(*request.tokenFile, error, warning))) {
            printMessage(error);
            return kExitUsage;
        }
        if (!warning.empty())
            printMessage(warning);
    }

    // Signals are decided here: a vanished client is no reason to die, and
    // SIGTERM, SIGINT and SIGHUP are taken by this thread alone, after
    // every thread the server starts has inherited the mask.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGHUP);
    if (const int failed = pthread_sigmask(SIG_BLOCK, &taken, nullptr); failed != 0) {
        printMessage(std::string("pthread_sigmask: ") + irErrorText(failed));
        return kExitFailed;
    }

    std::optional<MqttSettings> mqtt = request.mqtt;
    if (mqtt && request.mqttPasswordFile) {
        std::string error;
        std::string warning;
        if (!(mqtt->password = readSecretFile(*request.mqttPasswordFile, "password", error, warning))) {
            printMessage(error);
            return kExitUsage;
        }
        if (!warning.empty())
            printMessage(warning);
    }

    RoutineFileResult loaded = loadRoutines(request.routinesFile);
    if (const auto* failure = std::get_if<RoutineFileError>(&loaded)) {
        printMessage(failure->text());
        return kExitUsage;
    }
    RoutineLibrary routines(std::get<RoutineBook>(std::move(loaded)));

    IrSettings settings;
    settings.device = request.device;
    settings.delayMs = request.delayMs;
    SendQueue queue(settings, static_cast<std::size_t>(request.queue));
    const std::string listenHost = request.listenText.substr(0, request.listenText.rfind(':'));
    Api api(queue, routines, request.delayMs, token, listenHost);
    HttpServer server(api);
    std::string error;
    if (request.http && !server.start(request.address, error)) {
        printMessage(request.listenText + ": " + error);
        return kExitFailed;
    }
    LircdServer lircd(queue, routines, request.delayMs, std::string("mibbet-serve ") + MIBBET_VERSION);
    if (request.lircdSocket && !lircd.listenUnix(*request.lircdSocket, error)) {
        printMessage(error);
        return kExitFailed;
    }
    if (request.lircdTcp && !lircd.listenTcp(*request.lircdTcp, error)) {
        printMessage("--lircd-tcp: " + error);
        return kExitFailed;
    }
    std::unique_ptr<MqttBridge> bridge;
    if (mqtt) {
        bridge = std::make_unique<MqttBridge>(*mqtt, queue, routines, request.delayMs);
        if (!bridge->start(error)) {
            printMessage(error);
            return kExitFailed;
        }
    }
    if (request.http) {
        const PageAddress address{listenHost, server.port(), token, request.tokenFile.value_or(""), isatty(1) == 1};
        for (const std::string& line : pageLinks(address, machineAddresses(), machineName()))
            std::printf("%s\n", line.c_str());
    } else if (mqtt) {
        std::printf("mqtt://%s:%d/ mibbet/%s\n", mqtt->host.c_str(), mqtt->port, mqtt->id.c_str());
    } else {
        std::printf("lircd %s\n", request.lircdSocket ? irPrintable(*request.lircdSocket).c_str() : "on TCP");
    }
    if (!finishStandardOutput())
        return kExitFailed;

    int signal = 0;
    while (sigwait(&taken, &signal) == 0 && signal == SIGHUP) {
        readRoutinesAgain(request.routinesFile, routines);
        if (bridge)
            bridge->routinesChanged();
    }
    // Stop accepting, let the transmission under way finish and reach its
    // client, answer the waiting ones 503; then say offline.
    server.stopAccepting();
    queue.shutDown();
    server.waitForRequestsToFinish(5000);
    server.stop();
    lircd.stop();
    if (bridge)
        bridge->stop();
    return 0;
}
