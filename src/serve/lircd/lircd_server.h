#ifndef MIBBET_SERVE_LIRCD_LIRCD_SERVER_H
#define MIBBET_SERVE_LIRCD_LIRCD_SERVER_H

#include "lircd/line_server.h"
#include "lircd/protocol.h"
#include "loop/event_loop.h"
#include "serve/jobs/job_queue.h"
#include "serve/jobs/routine_library.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <sys/types.h>

// The infrared daemons' socket protocol as the server's front end, so that
// irsend and the programs that speak it drive the port: on a Unix socket,
// and on loopback TCP (the protocol has no authentication). The sockets and
// clients are the line server's; a send is a job of the one queue,
// answered when it is over, and the client is not read meanwhile.
class LircdServer {
public:
    LircdServer(EventLoop& loop, JobQueue& queue, const RoutineLibrary& routines, int delayMs, std::string version);
    LircdServer(const LircdServer&) = delete;
    LircdServer& operator=(const LircdServer&) = delete;

    // A Unix socket at path, with mode and, when given, the group gid
    // (removed again by stop(), while it is still this one's).
    bool listenUnix(const std::string& path, mode_t mode, std::optional<gid_t> group, std::string& error);
    // A loopback TCP address; the port it got, or 0.
    int listenTcp(const sockaddr_storage& address, std::string& error);
    // Says text to every client, as the daemon says SIGHUP.
    void broadcast(const std::string& text) { lines_.broadcast(text); }
    // Takes no new clients; those connected go on.
    void stopAccepting() { lines_.stopAccepting(); }
    void stop() { lines_.stop(); }

private:
    using Clock = std::chrono::steady_clock;
    using ClientId = LineServer::ClientId;
    // The one job a SEND_START holds at a time, as with the daemon.
    struct Held {
        JobQueue::Ticket ticket = 0;
        Job job;
    };

    void answer(ClientId client, const std::string& line);
    // The client left: a send of its that still waits goes with it.
    void gone(ClientId client);
    void sendOnce(ClientId client, const std::string& line, Job job);
    void sendStart(ClientId client, const std::string& line, Job job);
    void sendStop(ClientId client, const std::string& line, const LircRequest& request);
    void reply(ClientId client, const std::string& line, const LircAnswer& answer, Clock::time_point since);
    // A log line for a request, a bounded number a second: a client that
    // floods the socket with requests does not flood the journal too.
    void logRequest(const std::string& text);

    JobQueue& queue_;
    const RoutineLibrary& routines_;
    const int delayMs_;
    const std::string version_;
    std::optional<Held> held_;
    // Each client's send under way (one at a time: it is not read
    // meanwhile), and the line that asked for it.
    std::map<ClientId, std::pair<JobQueue::Ticket, std::string>> sending_;
    Clock::time_point logSince_;
    int logged_ = 0;
    long unlogged_ = 0;
    EventLoop::Source sayUnlogged_;
    LineServer lines_; // last: its clients go before what their answers use
};

#endif
