// mibbet-pty-record: a serial target for end-to-end runs. Prints the path
// of a fresh pseudo-terminal, waits for the expected number of bytes, then
// for SETTLE_SECONDS more (so that bytes nobody asked for show too), then
// prints them in hex with the line settings the slave holds and the median
// time between the starts of two frames.
//   mibbet-pty-record BYTES TIMEOUT_SECONDS [SETTLE_SECONDS]
// Exit 0 when BYTES arrived in time, 1 otherwise.

#include "virtual_serial.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <termios.h>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: mibbet-pty-record BYTES TIMEOUT_SECONDS [SETTLE_SECONDS]\n");
        return 2;
    }
    const auto settle = std::chrono::seconds(argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0);
    const auto bytes = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
    const auto timeout = std::chrono::seconds(std::strtol(argv[2], nullptr, 10));

    VirtualSerial target;
    if (!target.isOpen()) {
        std::fprintf(stderr, "mibbet-pty-record: no pseudo-terminal\n");
        return 1;
    }
    std::printf("%s\n", target.path().c_str());
    std::fflush(stdout);

    const bool complete = target.waitForBytes(bytes, timeout);
    if (complete && settle.count() > 0)
        std::this_thread::sleep_for(settle);
    std::string hex;
    for (const std::uint8_t b : target.bytes()) {
        char text[4];
        std::snprintf(text, sizeof text, "%02X ", b);
        hex += text;
    }
    if (!hex.empty())
        hex.pop_back();
    std::printf("bytes %zu\n%s\n", target.bytes().size(), hex.c_str());
    if (const std::optional<termios> tio = target.lineSettings()) {
        std::printf("speed %s cflag 0x%X iflag 0x%X oflag 0x%X lflag 0x%X vmin %d vtime %d\n",
                    cfgetospeed(&*tio) == B9600 ? "9600" : "other", unsigned(tio->c_cflag), unsigned(tio->c_iflag),
                    unsigned(tio->c_oflag), unsigned(tio->c_lflag), tio->c_cc[VMIN], tio->c_cc[VTIME]);
    }
    // When each frame's first byte came: the median gap tells the delay.
    std::vector<double> starts;
    std::size_t seen = 0;
    for (const VirtualSerial::Chunk& chunk : target.chunks()) {
        for (std::size_t i = 0; i < chunk.bytes.size(); ++i, ++seen) {
            if (seen % 12 == 0)
                starts.push_back(std::chrono::duration<double, std::milli>(chunk.at.time_since_epoch()).count());
        }
    }
    std::vector<double> gaps;
    for (std::size_t i = 1; i < starts.size(); ++i)
        gaps.push_back(starts[i] - starts[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    std::printf("median interval %.0f ms\n", gaps.empty() ? 0.0 : gaps[gaps.size() / 2]);
    return complete ? 0 : 1;
}
