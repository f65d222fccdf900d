#ifndef MIBBET_LISTEN_FRAME_LISTENER_H
#define MIBBET_LISTEN_FRAME_LISTENER_H

#include "ir/defaults.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

// One transmission as it was received: consecutive identical frames.
struct HeardTransmission {
    int code = 0;
    int frames = 0;                                   // of the twelve sent
    std::chrono::system_clock::time_point began;      // first byte of its first frame
    std::optional<double> medianIntervalMs;           // none for a single frame
    std::size_t noiseBytes = 0;                       // bytes before it that were no frame
};

// One frame as it came, for those who follow frame by frame (the
// daemons' broadcast): its code, and its place in its transmission.
struct HeardFrame {
    int code = 0;
    int repeat = 0; // 0 for a transmission's first frame
};

// Recognises the sixteen frames in a stream of received bytes. A
// transmission ends after twelve frames, at a different frame, or after a
// gap longer than kGap. Bytes that belong to no frame are counted and
// skipped; the listener resynchronises on the next lead symbol.
class FrameListener {
public:
    using Steady = std::chrono::steady_clock;
    using Wall = std::chrono::system_clock;

    // Twice the longest delay between frames.
    static constexpr std::chrono::milliseconds kGap{2 * kIrMaxDelayMs};

    // Bytes that arrived at one moment; what they completed.
    std::vector<HeardTransmission> feed(const std::uint8_t* data, std::size_t size, Steady::time_point at,
                                        Wall::time_point wall);
    // Time went by without bytes: ends what the gap ends.
    std::vector<HeardTransmission> idle(Steady::time_point now);
    // Listening stops: the transmission still open, if any.
    std::optional<HeardTransmission> finish();
    // The bytes counted as noise since the last transmission, a frame cut
    // short included; counted afresh from here.
    std::size_t takeNoise();
    // When idle() may next end something; none when nothing is pending.
    std::optional<Steady::time_point> nextDeadline() const;
    // Whole frames recognised so far.
    std::size_t framesHeard() const { return framesHeard_; }
    // The frames recognised since the last call, in order.
    std::vector<HeardFrame> takeFrames() { return std::exchange(frames_, {}); }

private:
    struct Byte {
        std::uint8_t value;
        Steady::time_point at;
        Wall::time_point wall;
    };
    struct Open {
        HeardTransmission heard;
        std::vector<Steady::time_point> frameTimes;
    };

    void scan(std::vector<HeardTransmission>& out);
    void frameArrived(int code, const Byte& first, std::vector<HeardTransmission>& out);
    HeardTransmission close();

    std::deque<Byte> pending_;
    std::optional<Open> open_;
    std::size_t noise_ = 0;
    std::size_t framesHeard_ = 0;
    std::vector<HeardFrame> frames_;
};

#endif
