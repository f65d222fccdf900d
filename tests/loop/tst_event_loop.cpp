// The event loop in-process: its timers, once and again, and sources that
// remove themselves from inside their own callback.

#include "loop/event_loop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Ends the loop after limit whatever the test does, so that no case hangs.
void bound(EventLoop& loop, EventLoop::Source& guard, std::chrono::milliseconds limit = 5000ms)
{
    // The handle goes into the caller's variable because a timer lasts only as long as its Source.
    // 99 matches no exit code expected here, so a loop ended by this guard fails the check on
    // run().
    guard = loop.after(limit, [&loop] { loop.exit(99); });
}

TEST(EventLoopTimers, OnceInOrderOfTheirTimesThenTheExitCode)
{
    EventLoop loop;
    std::string error;
    ASSERT_TRUE(loop.ok(error)) << error;
    EventLoop::Source guard;
    bound(loop, guard);
    std::vector<int> fired;
    // Created before the earlier timer, so the order 1, 2 can come only from the due times.
    EventLoop::Source late = loop.after(30ms, [&] {
        fired.push_back(2);
        loop.exit(7);
    });
    EventLoop::Source early = loop.after(10ms, [&] { fired.push_back(1); });
    EXPECT_EQ(loop.run(), 7);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(EventLoopTimers, RestartFiresAgainAndDisabledNever)
{
    EventLoop loop;
    EventLoop::Source guard;
    bound(loop, guard);
    int ticks = 0;
    EventLoop::Source never = loop.after(1ms, [&] { ADD_FAILURE() << "a disabled timer fired"; });
    never.setEnabled(false);
    // Declared before it is assigned, so that the callback can capture it by reference and restart
    // it.
    EventLoop::Source tick;
    tick = loop.after(1ms, [&] {
        if (++ticks == 3)
            loop.exit(0);
        else
            tick.restart(2ms);
    });
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(ticks, 3);
}

TEST(EventLoopSources, ASourceMayRemoveItselfAndAnotherFromItsCallback)
{
    EventLoop loop;
    EventLoop::Source guard;
    bound(loop, guard);
    int calls = 0;
    std::optional<EventLoop::Source> self;
    EventLoop::Source other = loop.after(20ms, [&] { ADD_FAILURE() << "a removed timer fired"; });
    self.emplace(loop.after(1ms, [&] {
        ++calls;
        other.reset();
        self.reset(); // its own handle, callback and all
    }));
    // Due after the 20 ms of the removed timer, which would therefore still get its chance to fire
    // and fail the test.
    EventLoop::Source end = loop.after(40ms, [&] { loop.exit(0); });
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(calls, 1);
}

TEST(EventLoopSources, SoonRunsOnceForEachAgain)
{
    EventLoop loop;
    EventLoop::Source guard;
    bound(loop, guard);
    int runs = 0;
    EventLoop::Source idle;
    idle = loop.soon([&] {
        // Runs 1 and 2 ask for another; run 3 exits instead, leaving the count at 3.
        if (++runs < 3)
            idle.again();
        else
            loop.exit(0);
    });
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(runs, 3);
}

TEST(EventLoopSources, AnExceptionEndsThatCallbackOnly)
{
    EventLoop loop;
    EventLoop::Source guard;
    bound(loop, guard);
    // Static, so that the lambda below can write to it without a capture.
    static std::string reported;
    EventLoop::setReport([](const std::string& what) { reported = what; });
    EventLoop::Source thrower = loop.after(1ms, [] { throw std::runtime_error("boom"); });
    // Fires 9 ms after the throw: an exit code of 0 shows that the loop went on.
    EventLoop::Source end = loop.after(10ms, [&] { loop.exit(0); });
    EXPECT_EQ(loop.run(), 0);
    EXPECT_NE(reported.find("boom"), std::string::npos) << reported;
    // The reporter is set on the class, not on this loop, and would otherwise stay in place for
    // later tests.
    EventLoop::setReport(nullptr);
}

} // namespace
