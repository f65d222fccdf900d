#ifndef MIBBET_LISTEN_LIRCD_BROADCAST_H
#define MIBBET_LISTEN_LIRCD_BROADCAST_H

#include "loop/event_loop.h"

#include <cstdint>
#include <map>
#include <string>

// The infrared daemons' broadcast, so that irw and its kind see what the
// line carried: every connected client gets one line a transmission,
// "%016llx %02x NAME mibbet". Its socket and clients are the loop's. A
// client that cannot take a line at once is dropped rather than allowed to
// hold the listener up; one that leaves frees its place at once.
class LircdBroadcast {
public:
    static constexpr std::size_t kMaxClients = 32;

    explicit LircdBroadcast(EventLoop& loop) : loop_(loop) {}
    ~LircdBroadcast();
    LircdBroadcast(const LircdBroadcast&) = delete;
    LircdBroadcast& operator=(const LircdBroadcast&) = delete;

    bool listen(const std::string& path, std::string& error);
    void send(int code);

private:
    struct Client {
        int fd = -1;
        EventLoop::Source source;
    };

    void accept();
    void drop(int fd);

    EventLoop& loop_;
    std::string path_;
    int listening_ = -1;
    EventLoop::Source accepting_;
    EventLoop::Source resume_;
    std::map<int, Client> clients_;
};

// The broadcast line for a transmission of code, without the newline.
std::string lircdEventLine(int code);

#endif
