#ifndef MIBBET_LISTEN_LIRCD_BROADCAST_H
#define MIBBET_LISTEN_LIRCD_BROADCAST_H

#include "loop/event_loop.h"

#include <cstdint>
#include <map>
#include <string>

// The infrared daemons' socket as the listener serves it, so that irw,
// irexec and their kind see what the line carried: every connected client
// gets one line a frame, "%016llx %02x NAME mibbet", the count rising from
// 00 within a transmission (so that a lircrc's repeat and delay work), and
// its commands are answered as the daemon answers them (LIST, VERSION; a
// send is refused: a listener sends nothing). Its socket and clients are
// the loop's. A client that cannot take a line at once is dropped rather
// than allowed to hold the listener up; one that leaves frees its place
// at once.
class LircdBroadcast {
public:
    static constexpr std::size_t kMaxClients = 32;

    explicit LircdBroadcast(EventLoop& loop) : loop_(loop) {}
    ~LircdBroadcast();
    LircdBroadcast(const LircdBroadcast&) = delete;
    LircdBroadcast& operator=(const LircdBroadcast&) = delete;

    bool listen(const std::string& path, std::string& error);
    // Frame `repeat` (from 0) of a transmission of code came.
    void send(int code, int repeat);

private:
    struct Client {
        int fd = -1;
        std::string in;
        EventLoop::Source source;
    };

    void accept();
    void readFrom(int fd);
    bool say(int fd, const std::string& text);
    void drop(int fd);

    EventLoop& loop_;
    std::string path_;
    int listening_ = -1;
    EventLoop::Source accepting_;
    EventLoop::Source resume_;
    std::map<int, Client> clients_;
};

#endif
