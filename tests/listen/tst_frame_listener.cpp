// Recognising transmissions in received bytes: frames, noise, cut frames,
// gaps and changes of command.

#include "listen/frame_listener.h"
#include "listen/heard_text.h"

#include "ir/frames.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using Steady = FrameListener::Steady;

// Feeds frames and bytes as they would arrive over time.
class Stream {
public:
    std::vector<HeardTransmission> heard;

    // The clock moves before each frame, so the interval also separates the first frame from
    // whatever came before it, which matters when a test mixes frames, bytes and waits.
    void frames(int code, int count, std::chrono::milliseconds interval = 40ms)
    {
        for (int i = 0; i < count; ++i) {
            now_ += interval;
            take(listener_.feed(irFrame(code).data(), irFrame(code).size(), now_, FrameListener::Wall::now()));
        }
    }
    void bytes(const std::vector<std::uint8_t>& data, std::chrono::milliseconds after = 5ms)
    {
        now_ += after;
        take(listener_.feed(data.data(), data.size(), now_, FrameListener::Wall::now()));
    }
    // Passes time without any bytes, so a transmission can end through idle() alone rather than
    // through the next frame arriving.
    void wait(std::chrono::milliseconds quiet)
    {
        now_ += quiet;
        take(listener_.idle(now_));
    }
    // Collects a transmission still under way. Tests whose last run is shorter than twelve frames
    // need this or a long enough wait to see it in heard.
    void finish()
    {
        if (std::optional<HeardTransmission> last = listener_.finish())
            heard.push_back(*last);
    }

private:
    void take(const std::vector<HeardTransmission>& more) { heard.insert(heard.end(), more.begin(), more.end()); }

    FrameListener listener_;
    // Simulated time: it starts at the real clock but moves only by the amounts the tests give, so
    // intervals are exact and no test sleeps.
    Steady::time_point now_ = Steady::now();
};

std::vector<std::string> summary(const std::vector<HeardTransmission>& heard)
{
    std::vector<std::string> lines;
    for (const HeardTransmission& h : heard)
        lines.push_back(std::to_string(h.code) + "x" + std::to_string(h.frames) + " noise " + std::to_string(h.noiseBytes));
    return lines;
}

} // namespace

TEST(FrameListener, TwelveFramesAreOneTransmissionWithTheirMedianInterval)
{
    Stream s;
    s.frames(9, 12, 70ms);
    ASSERT_EQ(s.heard.size(), 1u);
    EXPECT_EQ(s.heard[0].code, 9);
    EXPECT_EQ(s.heard[0].frames, 12);
    ASSERT_TRUE(s.heard[0].medianIntervalMs);
    // Twelve frames leave eleven gaps of 70 ms each, so the median is exactly 70.
    EXPECT_DOUBLE_EQ(*s.heard[0].medianIntervalMs, 70.0);
}

TEST(FrameListener, SameCodeTwiceIsTwoTransmissionsOfTwelve)
{
    Stream s;
    s.frames(9, 24);
    // No wait() or finish() came before this, so the twelfth frame itself must complete a
    // transmission, and frame 13 must start the next.
    EXPECT_EQ(summary(s.heard), (std::vector<std::string>{"9x12 noise 0", "9x12 noise 0"}));
}

TEST(FrameListener, ADifferentFrameEndsTheTransmission)
{
    Stream s;
    s.frames(9, 5);
    s.frames(14, 12);
    EXPECT_EQ(summary(s.heard), (std::vector<std::string>{"9x5 noise 0", "14x12 noise 0"}));
}

TEST(FrameListener, AGapLongerThan600MsEndsTheTransmission)
{
    Stream s;
    s.frames(6, 4);
    s.wait(500ms);
    EXPECT_TRUE(s.heard.empty()) << "ended before the gap was long enough";
    // Silence adds up from the last frame: 500 + 150 = 650 ms, now past the limit of 600.
    s.wait(150ms);
    EXPECT_EQ(summary(s.heard), (std::vector<std::string>{"6x4 noise 0"}));
    // Each of these frames follows 700 ms of silence, so they form two transmissions of one frame.
    // The second stays open until finish(), which gives 1 + 1 + 1 = 3.
    s.frames(6, 2, 700ms);
    s.finish();
    ASSERT_EQ(s.heard.size(), 3u) << "a frame after a long gap starts a new transmission";
    EXPECT_FALSE(s.heard[1].medianIntervalMs) << "a single frame has no interval";
}

TEST(FrameListener, NoiseAndACutFrameAreCountedAndSkipped)
{
    Stream s;
    s.frames(0, 12);
    // Stray bytes, then the first five bytes of a frame that never ends.
    s.bytes({0x12, 0x34, 0xFF, 0x00});
    // Both iterators must point into the same object, so irFrame() has to return a reference to a
    // stored frame, not a fresh copy.
    s.bytes({irFrame(3).begin(), irFrame(3).begin() + 5});
    s.wait(700ms);
    s.frames(5, 12);
    // The noise is charged to the transmission that follows it: 4 stray bytes + 5 of the cut frame
    // = 9.
    EXPECT_EQ(summary(s.heard), (std::vector<std::string>{"0x12 noise 0", "5x12 noise 9"}));
}

TEST(FrameListener, ResynchronisesOnTheNextLeadSymbolInsideNoise)
{
    Stream s;
    // A lead symbol that starts no frame, directly before a real frame.
    std::vector<std::uint8_t> bytes = {0xEF, 0xEF, 0xFF};
    bytes.insert(bytes.end(), irFrame(10).begin(), irFrame(10).end());
    s.bytes(bytes);
    s.finish();
    EXPECT_EQ(summary(s.heard), (std::vector<std::string>{"10x1 noise 3"}));
}

TEST(HeardText, TextAndJsonLines)
{
    HeardTransmission heard;
    heard.code = 3;
    heard.frames = 11;
    heard.began = FrameListener::Wall::time_point{} + 1500ms;
    heard.medianIntervalMs = 70.0;
    heard.noiseBytes = 4;
    // Taken from the function itself so that the expected lines hold in any time zone.
    const std::string time = isoLocalTime(heard.began);
    EXPECT_EQ(heardText(heard), time + "  code 3  11 of 12 frames  median interval 70.0 ms  (4 noise bytes before)");
    EXPECT_EQ(heardJson(heard), "{\"time\":\"" + time
                                    + "\",\"code\":3,\"name\":null,\"frames\":11,\"interval_ms\":70.0,\"noise_bytes\":4}");
    heard.code = 9;
    heard.frames = 1;
    heard.medianIntervalMs.reset();
    EXPECT_NE(heardJson(heard).find("\"name\":\"dance\",\"frames\":1,\"interval_ms\":null"), std::string::npos);
}

TEST(HeardText, IsoTimeHasMillisecondsAndTheOffset)
{
    setenv("TZ", "Europe/Berlin", 1);
    // The C library rereads TZ here. The setting is process-wide, so it is removed again below for
    // later tests.
    tzset();
    const auto t = FrameListener::Wall::time_point{} + std::chrono::seconds(1781000000) + 42ms; // June: +02:00
    // 1781000000 s is 10:13:20 UTC, two hours behind the local time expected.
    EXPECT_EQ(isoLocalTime(t), "2026-06-09T12:13:20.042+02:00");
    unsetenv("TZ");
    tzset();
}
