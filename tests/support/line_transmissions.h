#ifndef MIBBET_TESTS_LINE_TRANSMISSIONS_H
#define MIBBET_TESTS_LINE_TRANSMISSIONS_H

#include "ir/frames.h"

#include "virtual_serial.h"

#include <algorithm>
#include <chrono>
#include <vector>

// What a recorded line carried, as transmissions: consecutive frames of one
// code, at most twelve, a new one wherever the code changes or the line was
// quiet for longer than `quiet`. Bytes that are no frame count as code -1.
struct Heard {
    int code;
    int frames;
    VirtualSerial::Clock::time_point first; // when its first frame arrived
    VirtualSerial::Clock::time_point last;  // and its last
};

inline std::vector<Heard> transmissions(const VirtualSerial& target, std::chrono::milliseconds quiet)
{
    std::vector<std::uint8_t> pending;
    std::vector<Heard> heard;
    for (const VirtualSerial::Chunk& chunk : target.chunks()) {
        pending.insert(pending.end(), chunk.bytes.begin(), chunk.bytes.end());
        while (pending.size() >= kIrFrameSize) {
            int code = -1;
            for (int c = 0; c < kIrCommandCount; ++c) {
                if (std::equal(irFrame(c).begin(), irFrame(c).end(), pending.begin()))
                    code = c;
            }
            pending.erase(pending.begin(), pending.begin() + kIrFrameSize);
            if (!heard.empty() && heard.back().code == code && heard.back().frames < 12
                && chunk.at - heard.back().last < quiet) {
                ++heard.back().frames;
                heard.back().last = chunk.at;
            } else {
                heard.push_back(Heard{code, 1, chunk.at, chunk.at});
            }
        }
    }
    return heard;
}

#endif
