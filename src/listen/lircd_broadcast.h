#ifndef MIBBET_LISTEN_LIRCD_BROADCAST_H
#define MIBBET_LISTEN_LIRCD_BROADCAST_H

#include <mutex>
#include <set>
#include <string>
#include <thread>

// The infrared daemons' broadcast, so that irw and its kind see what the
// line carried: every connected client gets one line a transmission,
// "%016llx %02x NAME mibbet". A client that cannot take a line at once is
// dropped rather than allowed to hold the listener up.
class LircdBroadcast {
public:
    LircdBroadcast() = default;
    ~LircdBroadcast();
    LircdBroadcast(const LircdBroadcast&) = delete;
    LircdBroadcast& operator=(const LircdBroadcast&) = delete;

    bool listen(const std::string& path, std::string& error);
    void send(int code);

private:
    void acceptClients();

    std::string path_;
    int listening_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::set<int> clients_;
    std::thread acceptor_;
};

// The broadcast line for a transmission of code, without the newline.
std::string lircdEventLine(int code);

#endif
