// mibbet-serve: owns the infrared port and serves a remote page and API.

#include "cmdline/messages.h"
#include "cmdline/program.h"
#include "cmdline/secret_file.h"
#include "ir/failure_text.h"
#include "loop/event_loop.h"
#include "routines/routine_file.h"
#include "mqtt/discovery.h"
#include "serve/http/api.h"
#include "serve/http/http_server.h"
#include "serve/jobs/job_queue.h"
#include "serve/lircd/lircd_server.h"
#include "serve/jobs/log.h"
#include "serve/mqtt/mqtt_bridge.h"
#include "serve/page_address.h"
#include "serve/jobs/routine_library.h"
#include "serve/serve_arguments.h"
#include "text/printable.h"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <pthread.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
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
    logLine("SIGHUP: read " + printable(*file) + " again: " + std::to_string(count)
            + (count == 1 ? " routine" : " routines"));
}

// As many descriptors as the system lets this process have, for the
// connections a busy page brings; how many HTTP connections that leaves.
unsigned int raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t have = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    // Room kept for the device, the daemon socket's clients, the broker.
    return static_cast<unsigned int>(std::clamp<rlim_t>(have > 96 ? have - 96 : 16, 16, 2048));
}

void reportUncaught(const std::string& what)
{
    logLine("unexpected error: " + printable(what));
}

// The stop asked by SIGTERM or SIGINT: nothing new is taken, the
// transmission in progress finishes and reaches its client, the waiting
// jobs are answered 503, and the MQTT status says offline; then the loop
// ends.
class Shutdown {
public:
    Shutdown(EventLoop& loop, JobQueue& queue, HttpServer* http, LircdServer& lircd, MqttBridge* mqtt)
        : loop_(loop), queue_(queue), http_(http), lircd_(lircd), mqtt_(mqtt)
    {
    }

    void begin()
    {
        if (begun_)
            return;
        begun_ = true;
        if (http_ != nullptr)
            http_->stopAccepting();
        lircd_.stopAccepting();
        queue_.shutDown([this] {
            // The answers to reach their clients: a few seconds at most.
            answersDue_ = EventLoop::Clock::now() + std::chrono::seconds(5);
            check_ = loop_.after(std::chrono::milliseconds(0), [this] { waitForAnswers(); });
        });
    }

private:
    void waitForAnswers()
    {
        if ((http_ == nullptr || http_->idle()) || EventLoop::Clock::now() > answersDue_) {
            lircd_.stop();
            if (mqtt_ != nullptr)
                mqtt_->stop([this] { loop_.exit(0); });
            else
                loop_.exit(0);
            return;
        }
        check_.restart(std::chrono::milliseconds(20));
    }

    EventLoop& loop_;
    JobQueue& queue_;
    HttpServer* http_;
    LircdServer& lircd_;
    MqttBridge* mqtt_;
    bool begun_ = false;
    EventLoop::Clock::time_point answersDue_;
    EventLoop::Source check_;
};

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
    // SIGTERM, SIGINT and SIGHUP reach the loop alone (through a signalfd),
    // blocked in every thread, the one that transmits included.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGHUP);
    if (const int failed = pthread_sigmask(SIG_BLOCK, &taken, nullptr); failed != 0) {
        printMessage(std::string("pthread_sigmask: ") + errnoText(failed));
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

    // A node id given up: its retained topics emptied, and done.
    if (request.mqttForget) {
        EventLoop loop;
        std::string error;
        int emptied = -1;
        Forgetting forgetting(loop, *mqtt, [&](int count) {
            emptied = count;
            loop.exit(0);
        });
        if (!loop.ok(error) || !forgetting.start(error)) {
            printMessage(error);
            return kExitFailed;
        }
        loop.run();
        if (emptied < 0) {
            printMessage("MQTT: cannot reach " + printable(mqtt->url) + "; nothing was forgotten");
            return kExitFailed;
        }
        std::printf("emptied %d retained topic%s of %s\n", emptied, emptied == 1 ? "" : "s", mqtt->id.c_str());
        return finishStandardOutput() ? kExitOk : kExitFailed;
    }

    RoutineFileResult loaded = loadRoutines(request.routinesFile);
    if (const auto* failure = std::get_if<RoutineFileError>(&loaded)) {
        printMessage(failure->text());
        return kExitUsage;
    }
    RoutineLibrary routines(std::get<RoutineBook>(std::move(loaded)));

    EventLoop loop;
    std::string error;
    if (!loop.ok(error)) {
        printMessage(error);
        return kExitFailed;
    }
    EventLoop::setReport(reportUncaught);
    const unsigned int connectionLimit = raiseDescriptorLimit();

    IrSettings settings;
    settings.device = request.device;
    settings.delayMs = request.delayMs;
    JobQueue queue(loop, settings, static_cast<std::size_t>(request.queue));
    const std::string listenHost = request.listenText.substr(0, request.listenText.rfind(':'));
    Api api(queue, routines, request.delayMs, token, listenHost);
    std::unique_ptr<HttpServer> http;
    if (request.http) {
        http = std::make_unique<HttpServer>(loop, api);
        if (!http->start(request.address, connectionLimit, error)) {
            printMessage(request.listenText + ": " + error);
            return kExitFailed;
        }
    }
    LircdServer lircd(loop, queue, routines, request.delayMs, MIBBET_VERSION);
    if (request.lircdSocket && !lircd.listenUnix(*request.lircdSocket, request.lircdMode, request.lircdGroup, error)) {
        printMessage(error);
        return kExitFailed;
    }
    int lircdPort = 0;
    if (request.lircdTcp && (lircdPort = lircd.listenTcp(*request.lircdTcp, error)) == 0) {
        printMessage("--lircd-tcp: " + error);
        return kExitFailed;
    }
    const std::optional<PageAddress> page =
        request.http ? std::optional<PageAddress>(PageAddress{listenHost, http->port(), token,
                                                              request.tokenFile.value_or(""), isatty(1) == 1})
                     : std::nullopt;
    std::unique_ptr<MqttBridge> bridge;
    if (mqtt) {
        bridge = std::make_unique<MqttBridge>(loop, *mqtt, queue, routines, request.delayMs,
                                              page ? pageForPhones(*page, machineAddresses(), machineName())
                                                   : std::nullopt);
        if (!bridge->start(error)) {
            printMessage(error);
            return kExitFailed;
        }
    }

    Shutdown shutdown(loop, queue, http.get(), lircd, bridge.get());
    const auto stop = [&shutdown](int) { shutdown.begin(); };
    EventLoop::Source onTerm = loop.onSignal(SIGTERM, stop);
    EventLoop::Source onInt = loop.onSignal(SIGINT, stop);
    EventLoop::Source onHup = loop.onSignal(SIGHUP, [&](int) {
        readRoutinesAgain(request.routinesFile, routines);
        if (bridge)
            bridge->routinesChanged();
        // As the daemon tells its clients that its configuration changed.
        lircd.broadcast("BEGIN\nSIGHUP\nEND\n");
    });

    // Where to find it: the page's links first, then the broker and the
    // daemon sockets.
    if (page) {
        for (const std::string& line : pageLinks(*page, machineAddresses(), machineName()))
            std::printf("%s\n", line.c_str());
    }
    if (mqtt)
        std::printf("%s mibbet/%s\n", printable(mqtt->url).c_str(), mqtt->id.c_str());
    if (request.lircdSocket)
        std::printf("lircd %s\n", printable(*request.lircdSocket).c_str());
    if (request.lircdTcp) {
        char host[INET6_ADDRSTRLEN] = "";
        const sockaddr_storage& at = *request.lircdTcp;
        if (at.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(at).sin6_addr, host, sizeof host);
        else
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(at).sin_addr, host, sizeof host);
        std::printf(at.ss_family == AF_INET6 ? "lircd [%s]:%d\n" : "lircd %s:%d\n", host, lircdPort);
    }
    if (!finishStandardOutput())
        return kExitFailed;

    // Said once: the server serves all the same, and tries the device
    // again at each send (a USB adapter may be plugged in later).
    if (access(request.device.c_str(), W_OK) != 0) {
        IrResult missing;
        missing.step = IrStep::Access;
        missing.error = errno;
        logLine(irFailureText(request.device, missing) + irMissingPortHint(request.device, missing.error)
                + "; serving anyway, and trying it again at each send");
    }

    // Every socket listens and the MQTT client has started: the service
    // manager may count on it now, and hears from the loop while it runs.
    sd_notify(0, "READY=1");
    loop.sendWatchdogPings();
    const int status = loop.run();
    sd_notify(0, "STOPPING=1");
    return status < 0 ? kExitFailed : 0;
}
