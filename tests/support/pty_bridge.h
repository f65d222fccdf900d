#ifndef MIBBET_TESTS_PTY_BRIDGE_H
#define MIBBET_TESTS_PTY_BRIDGE_H

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Two pseudo-terminals joined like a null-modem cable: what is written to
// the sending side comes out at the listening side, as two serial ports
// linked by a loopback cable would pass it. Bytes can be slipped onto the
// cable too, as noise.
class PtyBridge {
public:
    PtyBridge();
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    bool isOpen() const { return sendingMaster_ >= 0 && listeningMaster_ >= 0; }
    const std::string& sendingPath() const { return sendingPath_; }
    const std::string& listeningPath() const { return listeningPath_; }

    // Puts bytes on the cable, in order with what the sender wrote.
    bool inject(const std::vector<std::uint8_t>& bytes);

private:
    void relay();

    int sendingMaster_ = -1;
    int sendingSlave_ = -1;
    int listeningMaster_ = -1;
    int listeningSlave_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string sendingPath_;
    std::string listeningPath_;
    std::thread thread_;
};

#endif
