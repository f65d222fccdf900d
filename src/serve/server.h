#ifndef MIBBET_SERVE_SERVER_H
#define MIBBET_SERVE_SERVER_H

#include "loop/event_loop.h"
#include "mqtt/mqtt_settings.h"
#include "serve/http/api.h"
#include "serve/http/http_server.h"
#include "serve/jobs/job_queue.h"
#include "serve/jobs/routine_library.h"
#include "serve/lircd/lircd_server.h"
#include "serve/mqtt/mqtt_bridge.h"
#include "serve/page_address.h"
#include "serve/serve_arguments.h"

#include <memory>
#include <optional>
#include <string>

// The whole server: its loop, the one queue and the front ends on it, made
// here and torn down here, front ends first. SIGTERM and SIGINT end it
// gently (nothing new taken, the transmission in progress finished and
// answered, the waiting jobs refused); SIGHUP reads the routines again.
class Server {
public:
    // The token and the MQTT settings as read (its password included).
    Server(const ServeRequest& request, std::optional<std::string> token, std::optional<MqttSettings> mqtt,
           RoutineBook routines);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on every socket asked for and starts the MQTT client; false,
    // with the reason, when one cannot be.
    bool start(std::string& error);
    // Where it is reached, on standard output.
    void sayWhere() const;
    // Serves until a stop signal; the program's exit status.
    int run();

private:
    void beginShutdown();
    void waitForAnswers();
    void readRoutinesAgain();
    // What the service manager shows: what is sent, for whom, and whether
    // the broker is reached.
    void sayStatus() const;

    const ServeRequest& request_;
    const std::optional<std::string> token_;
    const std::optional<MqttSettings> mqtt_;
    EventLoop loop_;
    RoutineLibrary routines_;
    JobQueue queue_;
    Api api_;
    std::unique_ptr<HttpServer> http_;
    std::optional<PageAddress> page_;
    LircdServer lircd_;
    int lircdPort_ = 0;
    std::unique_ptr<MqttBridge> bridge_;
    EventLoop::Source onTerm_;
    EventLoop::Source onInt_;
    EventLoop::Source onHup_;
    bool stopping_ = false;
    std::optional<Job> running_;
    EventLoop::Clock::time_point answersDue_;
    EventLoop::Source checkAnswers_;
};

#endif
