#ifndef MIBBET_SERVE_LIRCD_SERVER_H
#define MIBBET_SERVE_LIRCD_SERVER_H

#include "loop/event_loop.h"
#include "serve/job_queue.h"
#include "serve/lircd_protocol.h"
#include "serve/routine_library.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

// The infrared daemons' socket protocol, so that irsend and the programs
// that speak it drive the port: on a Unix socket, and on loopback TCP (the
// protocol has no authentication). Its sockets and clients are the loop's;
// a send is a job of the one queue, answered when it is over. A client is
// dropped when a line grows past 1 KiB or looks like HTTP (a web page
// cannot speak the protocol through a browser); at most kMaxClients are
// served at once, and when all places are taken the one idle longest
// makes room.
class LircdServer {
public:
    static constexpr int kMaxClients = 32;

    LircdServer(EventLoop& loop, JobQueue& queue, const RoutineLibrary& routines, int delayMs, std::string version);
    ~LircdServer();
    LircdServer(const LircdServer&) = delete;
    LircdServer& operator=(const LircdServer&) = delete;

    // Listens on a Unix socket at path, with mode and, when given, the
    // group gid (removed again by stop(), while it is still this one's).
    bool listenUnix(const std::string& path, mode_t mode, std::optional<gid_t> group, std::string& error);
    // Listens on a loopback TCP address; the port it got, or 0.
    int listenTcp(const sockaddr_storage& address, std::string& error);
    // Says text to every client, as the daemon says SIGHUP.
    void broadcast(const std::string& text);
    // Takes no new clients; those connected go on.
    void stopAccepting();
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Listener {
        int fd = -1;
        EventLoop::Source source;
    };
    struct Client {
        std::uint64_t id = 0;
        int fd = -1;
        std::string peer;
        EventLoop::Source source;
        std::string in;           // bytes not yet a whole line
        std::string out;          // answers not yet taken by the socket
        bool waiting = false;     // for its job: the next line waits too
        bool refused = false;     // no place was free: told so, then closed
        bool closing = false;     // closed once what is owed is written
        Clock::time_point active; // its last line
    };
    // The one job a SEND_START holds at a time, as with the daemon.
    struct Held {
        JobQueue::Ticket ticket = 0;
        Job job;
    };

    void accept(Listener& listener);
    void readyToPause();
    void pauseAccepting();
    Client* find(std::uint64_t id);
    void readFrom(Client& client);
    void take(Client& client);
    // Answers line, at once or once its job is over; false when the client
    // is to be dropped.
    bool answer(Client& client, const std::string& line);
    void sendOnce(Client& client, const std::string& line, Job job);
    void sendStart(Client& client, const std::string& line, Job job);
    void sendStop(Client& client, const std::string& line, const LircRequest& request);
    void reply(Client& client, const std::string& line, const LircAnswer& answer, Clock::time_point since);
    void write(Client& client, const std::string& text);
    void flush(Client& client);
    void drop(std::uint64_t id);
    // Room for one more, made by the client idle longest; false when every
    // place is waiting for a job.
    bool makeRoom();

    EventLoop& loop_;
    JobQueue& queue_;
    const RoutineLibrary& routines_;
    const int delayMs_;
    const std::string version_;
    std::string unixPath_;
    dev_t unixDevice_ = 0; // the socket file this server made, so that
    ino_t unixInode_ = 0;  // only that one is removed at the end
    std::optional<Held> held_;
    std::vector<std::unique_ptr<Listener>> listening_;
    std::map<std::uint64_t, std::unique_ptr<Client>> clients_;
    std::uint64_t nextId_ = 1;
    EventLoop::Source resume_;
    bool exhaustedSaid_ = false;
};

#endif
