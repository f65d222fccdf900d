/*
 * Collects received bytes in pending_, cuts whole frames out of them, and groups equal frames into
 * the transmission held in open_. feed() drives this through scan() and frameArrived(), while
 * idle() ends by the clock what no further byte will end. The caller supplies all times, so it
 * should call idle() once nextDeadline() has passed, and finish() when it stops. Bytes that fit no
 * frame gather in noise_ until the next transmission opens or takeNoise() collects them.
 */
#include "listen/frame_listener.h"

#include "ir/defaults.h"
#include "ir/frames.h"

#include <algorithm>

namespace {

// The code whose frame the first twelve bytes are, if any.
template <typename Bytes>
std::optional<int> frameCode(const Bytes& bytes)
{
    // The caller must have made sure of twelve bytes, as the comparison does not check the length.
    for (int code = 0; code < kIrCommandCount; ++code) {
        const IrFrame& frame = irFrames[static_cast<std::size_t>(code)];
        if (std::equal(frame.begin(), frame.end(), bytes.begin(),
                       [](std::uint8_t a, const auto& b) { return a == b.value; }))
            return code;
    }
    return std::nullopt;
}

double medianMs(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    // An even count averages the middle two: 40, 50, 90 and 100 give 70. An empty list is not
    // allowed.
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

} // namespace

std::vector<HeardTransmission> FrameListener::feed(const std::uint8_t* data, std::size_t size, Steady::time_point at,
                                                   Wall::time_point wall)
{
    std::vector<HeardTransmission> out;
    // A frame begun long ago that never completed was cut short.
    if (!pending_.empty() && at - pending_.back().at > kGap) {
        // This comes before the new bytes are added, so an old remnant cannot join with them into
        // a false frame.
        noise_ += pending_.size();
        pending_.clear();
    }
    for (std::size_t i = 0; i < size; ++i)
        pending_.push_back(Byte{data[i], at, wall});
    scan(out);
    return out;
}

std::vector<HeardTransmission> FrameListener::idle(Steady::time_point now)
{
    std::vector<HeardTransmission> out;
    if (open_ && now - open_->frameTimes.back() > kGap)
        out.push_back(close());
    if (!pending_.empty() && now - pending_.back().at > kGap) {
        noise_ += pending_.size();
        pending_.clear();
    }
    return out;
}

std::optional<HeardTransmission> FrameListener::finish()
{
    if (!open_)
        return std::nullopt;
    return close();
}

std::size_t FrameListener::takeNoise()
{
    // Pending bytes are dropped as well, so a call while a frame is still arriving gives that
    // frame up.
    const std::size_t noise = noise_ + pending_.size();
    noise_ = 0;
    pending_.clear();
    return noise;
}

std::optional<FrameListener::Steady::time_point> FrameListener::nextDeadline() const
{
    std::optional<Steady::time_point> next;
    if (open_)
        next = open_->frameTimes.back() + kGap;
    if (!pending_.empty()) {
        const Steady::time_point cut = pending_.back().at + kGap;
        // The earlier of the two deadlines counts. idle() ends things only when the gap is
        // exceeded, so a call at exactly this time still ends nothing.
        next = next ? std::min(*next, cut) : cut;
    }
    return next;
}

void FrameListener::scan(std::vector<HeardTransmission>& out)
{
    while (!pending_.empty()) {
        if (pending_.front().value != kIrClearBit) {
            ++noise_;
            pending_.pop_front();
            continue;
        }
        if (pending_.size() < kIrFrameSize)
            return; // perhaps a frame still arriving
        const std::optional<int> code = frameCode(pending_);
        if (!code) {
            // Not a frame from here: skip to the next lead symbol.
            ++noise_;
            // Only one byte goes, since a real frame may begin among the other eleven.
            pending_.pop_front();
            continue;
        }
        const Byte first = pending_.front();
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(kIrFrameSize));
        frameArrived(*code, first, out);
    }
}

void FrameListener::frameArrived(int code, const Byte& first, std::vector<HeardTransmission>& out)
{
    ++framesHeard_;
    // The gap runs from first byte to first byte. Codes 3, 3, 5 close a transmission of two
    // frames, and the third frame then opens its own.
    if (open_ && (open_->heard.code != code || first.at - open_->frameTimes.back() > kGap))
        out.push_back(close());
    if (!open_) {
        open_ = Open{};
        open_->heard.code = code;
        open_->heard.began = first.wall;
        open_->heard.noiseBytes = noise_;
        noise_ = 0;
    }
    open_->frameTimes.push_back(first.at);
    // Recorded before the close below, which clears open_ and with it the count that gives the
    // repeat number.
    frames_.push_back(HeardFrame{code, static_cast<int>(open_->frameTimes.size()) - 1});
    if (static_cast<int>(open_->frameTimes.size()) == kIrFramesPerSend)
        out.push_back(close());
}

HeardTransmission FrameListener::close()
{
    HeardTransmission heard = open_->heard;
    const std::vector<Steady::time_point>& times = open_->frameTimes;
    heard.frames = static_cast<int>(times.size());
    if (times.size() > 1) {
        std::vector<double> intervals;
        for (std::size_t i = 1; i < times.size(); ++i)
            intervals.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
        heard.medianIntervalMs = medianMs(intervals);
    }
    // Comes last because times refers into open_; heard is a copy and outlives it.
    open_.reset();
    return heard;
}
