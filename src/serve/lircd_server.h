#ifndef MIBBET_SERVE_LIRCD_SERVER_H
#define MIBBET_SERVE_LIRCD_SERVER_H

#include "serve/routine_library.h"
#include "serve/send_queue.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

// The infrared daemons' socket protocol, so that irsend and the programs
// that speak it drive the port: on a Unix socket, and on loopback TCP (the
// protocol has no authentication). Commands go through the same queue as
// the page's. A client is dropped when a line grows past 1 KiB; at most
// kMaxClients are served at once.
class LircdServer {
public:
    static constexpr int kMaxClients = 32;

    LircdServer(SendQueue& queue, const RoutineLibrary& routines, int delayMs, std::string version);
    ~LircdServer();
    LircdServer(const LircdServer&) = delete;
    LircdServer& operator=(const LircdServer&) = delete;

    // Listens on a Unix socket at path (removed again by stop()).
    bool listenUnix(const std::string& path, std::string& error);
    // Listens on a loopback TCP address.
    bool listenTcp(const sockaddr_storage& address, std::string& error);
    void stop();

private:
    void acceptOn(int listening);
    void serve(int client);
    std::string answer(const std::string& line);

    SendQueue& queue_;
    const RoutineLibrary& routines_;
    const int delayMs_;
    const std::string version_;
    std::string unixPath_;
    std::vector<int> listening_;
    std::vector<std::thread> acceptors_;
    int stopPipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable idle_;
    std::set<int> clients_; // one session thread each
    std::atomic<bool> stopping_{false};
};

#endif
