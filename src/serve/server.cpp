#include "serve/server.h"

#include "cmdline/messages.h"
#include "ir/failure_text.h"
#include "lircd/protocol.h"
#include "routines/routine_file.h"
#include "serve/jobs/log.h"
#include "text/printable.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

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

IrSettings portSettings(const ServeRequest& request)
{
    IrSettings settings;
    settings.device = request.device;
    settings.delayMs = request.delayMs;
    return settings;
}

std::string listenHost(const ServeRequest& request)
{
    return request.listenText.substr(0, request.listenText.rfind(':'));
}

} // namespace

Server::Server(const ServeRequest& request, std::optional<std::string> token, std::optional<MqttSettings> mqtt,
               RoutineBook routines)
    : request_(request), token_(std::move(token)), mqtt_(std::move(mqtt)), routines_(std::move(routines)),
      queue_(loop_, portSettings(request), static_cast<std::size_t>(request.queue)),
      api_(queue_, routines_, request.delayMs, token_, listenHost(request)),
      lircd_(loop_, queue_, routines_, request.delayMs, MIBBET_VERSION)
{
}

Server::~Server()
{
    // The front ends go before the queue whose jobs they answer.
    onTerm_.reset();
    onInt_.reset();
    onHup_.reset();
    checkAnswers_.reset();
    bridge_.reset();
    lircd_.stop();
    http_.reset();
}

bool Server::start(std::string& error)
{
    if (!loop_.ok(error))
        return false;
    EventLoop::setReport(reportUncaught);
    const unsigned int connectionLimit = raiseDescriptorLimit();
    if (request_.http) {
        http_ = std::make_unique<HttpServer>(loop_, api_);
        if (!http_->start(request_.address, connectionLimit, error)) {
            error = request_.listenText + ": " + error;
            return false;
        }
        page_ = PageAddress{listenHost(request_), http_->port(), token_, request_.tokenFile.value_or(""),
                            isatty(1) == 1};
    }
    if (request_.lircdSocket && !lircd_.listenUnix(*request_.lircdSocket, request_.lircdMode, request_.lircdGroup, error))
        return false;
    if (request_.lircdTcp && (lircdPort_ = lircd_.listenTcp(*request_.lircdTcp, error)) == 0) {
        error = "--lircd-tcp: " + error;
        return false;
    }
    if (mqtt_) {
        bridge_ = std::make_unique<MqttBridge>(loop_, *mqtt_, queue_, routines_, request_.delayMs,
                                               page_ ? pageForPhones(*page_, machineAddresses(), machineName())
                                                     : std::nullopt);
        if (!bridge_->start(error))
            return false;
    }
    queue_.onChange([this](const std::optional<Job>& running) {
        running_ = running;
        sayStatus();
    });
    if (bridge_)
        bridge_->onConnectionChange([this] { sayStatus(); });
    const auto stop = [this](int) { beginShutdown(); };
    onTerm_ = loop_.onSignal(SIGTERM, stop);
    onInt_ = loop_.onSignal(SIGINT, stop);
    onHup_ = loop_.onSignal(SIGHUP, [this](int) { readRoutinesAgain(); });
    return true;
}

void Server::sayWhere() const
{
    // The page's links first, then the broker and the daemon sockets.
    if (page_) {
        for (const std::string& line : pageLinks(*page_, machineAddresses(), machineName()))
            std::printf("%s\n", line.c_str());
    }
    if (mqtt_)
        std::printf("%s mibbet/%s\n", printable(mqtt_->url).c_str(), mqtt_->id.c_str());
    if (request_.lircdSocket)
        std::printf("lircd %s\n", printable(*request_.lircdSocket).c_str());
    if (request_.lircdTcp) {
        char host[INET6_ADDRSTRLEN] = "";
        const sockaddr_storage& at = *request_.lircdTcp;
        if (at.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(at).sin6_addr, host, sizeof host);
        else
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(at).sin_addr, host, sizeof host);
        std::printf(at.ss_family == AF_INET6 ? "lircd [%s]:%d\n" : "lircd %s:%d\n", host, lircdPort_);
    }
}

int Server::run()
{
    // Said once: the server serves all the same, and tries the device
    // again at each send (a USB adapter may be plugged in later).
    if (access(request_.device.c_str(), W_OK) != 0) {
        IrResult missing;
        missing.step = IrStep::Access;
        missing.error = errno;
        logLine(irFailureText(request_.device, missing) + irMissingPortHint(request_.device, missing.error)
                + "; serving anyway, and trying it again at each send");
    }
    // Every socket listens and the MQTT client has started: the service
    // manager may count on it now, and hears from the loop while it runs.
    sd_notify(0, "READY=1");
    sayStatus();
    loop_.sendWatchdogPings();
    const int status = loop_.run();
    if (!stopping_)
        sd_notify(0, "STOPPING=1");
    return status < 0 ? kExitFailed : kExitOk;
}

void Server::sayStatus() const
{
    if (stopping_)
        return;
    std::string status = "STATUS=idle";
    if (running_) {
        status = "STATUS=sending " + printable(running_->asked) + " for " + frontEndWords(running_->asker.frontEnd)
                 + (running_->asker.peer.empty() ? "" : " " + printable(running_->asker.peer));
    }
    if (bridge_)
        status += bridge_->isConnected() ? "; MQTT connected" : "; MQTT retrying";
    sd_notify(0, status.c_str());
}

void Server::beginShutdown()
{
    if (stopping_)
        return;
    stopping_ = true;
    // Said at once: the service manager counts its stop timeout from here,
    // while the transmission in progress still goes out whole.
    sd_notify(0, "STOPPING=1");
    sd_notify(0, "STATUS=stopping: the transmission in progress finishes, nothing new is taken");
    if (http_)
        http_->stopAccepting();
    lircd_.stopAccepting();
    queue_.shutDown([this] {
        // The answers to reach their clients: a few seconds at most.
        answersDue_ = EventLoop::Clock::now() + std::chrono::seconds(5);
        checkAnswers_ = loop_.after(std::chrono::milliseconds(0), [this] { waitForAnswers(); });
    });
}

void Server::waitForAnswers()
{
    if (!http_ || http_->idle() || EventLoop::Clock::now() > answersDue_) {
        lircd_.stop();
        if (bridge_)
            bridge_->stop([this] { loop_.exit(0); });
        else
            loop_.exit(0);
        return;
    }
    checkAnswers_.restart(std::chrono::milliseconds(20));
}

// A good file replaces the routines for the jobs that start after it; a bad
// one keeps the old ones, and the log says where it is bad.
void Server::readRoutinesAgain()
{
    const std::optional<std::string> file = findRoutineFile(request_.routinesFile);
    if (!file) {
        routines_.replace({});
        logLine("SIGHUP: no routine file; serving no routines");
    } else {
        RoutineFileResult loaded = readRoutineFile(*file);
        if (const auto* failure = std::get_if<RoutineFileError>(&loaded)) {
            logLine("SIGHUP: " + failure->text() + "; keeping the routines as they were");
        } else {
            const std::size_t count = std::get<RoutineBook>(loaded).size();
            routines_.replace(std::get<RoutineBook>(std::move(loaded)));
            logLine("SIGHUP: read " + printable(*file) + " again: " + std::to_string(count)
                    + (count == 1 ? " routine" : " routines"));
        }
    }
    if (bridge_)
        bridge_->routinesChanged();
    // As the daemon tells its clients that its configuration changed.
    lircd_.broadcast(kLircSighup);
}
