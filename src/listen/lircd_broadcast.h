#ifndef MIBBET_LISTEN_LIRCD_BROADCAST_H
#define MIBBET_LISTEN_LIRCD_BROADCAST_H

#include "lircd/line_server.h"
#include "loop/event_loop.h"

#include <string>

// The infrared daemons' socket as the listener serves it, so that irw,
// irexec and their kind see what the line carried: every connected client
// gets one line a frame, "%016llx %02x NAME mibbet", the count rising from
// 00 within a transmission (so that a lircrc's repeat and delay work), and
// its commands are answered as the daemon answers them (LIST, VERSION; a
// send is refused: a listener sends nothing). As many clients as a daemon
// keeps are served; one that stops reading is closed once its unread lines
// pass a bound, and the idlest makes room when descriptors run short.
class LircdBroadcast {
public:
    static constexpr std::size_t kMaxClients = 256;

    explicit LircdBroadcast(EventLoop& loop);

    bool listen(const std::string& path, std::string& error);
    // Frame `repeat` (from 0) of a transmission of code came.
    void send(int code, int repeat);

private:
    void answer(LineServer::ClientId client, const std::string& line);

    LineServer lines_;
};

#endif
