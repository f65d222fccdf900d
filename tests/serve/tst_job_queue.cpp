// The job queue in-process: the limits every front end's jobs meet where
// they enter it.

#include "loop/event_loop.h"
#include "serve/jobs/job_queue.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <variant>

namespace {

// A job that sends one code. The refusal quotes the text in asked, so with 21 runs its words begin
// with "dance 21 times".
Job command(int runs)
{
    Job job;
    job.code = 9;
    job.asked = "dance";
    job.runs = runs;
    job.delayMs = 40;
    return job;
}

// Makes a routine of the given number of equal steps. Zero gives an empty one. The limits count
// steps, so what each step sends does not matter here.
std::shared_ptr<const Routine> routineOf(int steps)
{
    auto routine = std::make_shared<Routine>();
    routine->name = "long";
    for (int i = 0; i < steps; ++i) {
        RoutineStep step;
        step.code = 9;
        routine->steps.push_back(step);
    }
    return routine;
}

// The words are compared only when taken is false; rows that are taken leave them empty.
struct LimitCase {
    const char* name;
    Job job;
    bool taken;
    std::string words; // of the refusal
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueueLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(QueueLimits, ALimitIsTakenAndOnePastItIsRefused)
{
    const LimitCase& c = GetParam();
    ScratchDir dir;
    EventLoop loop;
    IrSettings settings;
    settings.device = dir.file("no-such-port"); // what is taken fails at once
    JobQueue queue(loop, settings, 4);
    // The answer is either a ticket or a refusal, known as soon as submit() returns. The job's
    // outcome would come through the callback, and this test ignores it.
    const auto taken = queue.submit(c.job, [](const JobOutcome&) {});
    if (c.taken) {
        EXPECT_TRUE(std::holds_alternative<JobQueue::Ticket>(taken));
        return;
    }
    // Stops the test if a job past the limit was taken, since std::get on the wrong alternative
    // throws.
    ASSERT_TRUE(std::holds_alternative<JobQueue::Refusal>(taken));
    const auto& refusal = std::get<JobQueue::Refusal>(taken);
    EXPECT_EQ(refusal.why, JobQueue::Refused::TooLong);
    EXPECT_EQ(refusal.words, c.words);
}

// The limit applies to steps times runs: 50 steps run twice make 100 and are taken, while 34 steps
// run three times make 102 and are refused, though 34 alone would fit.
Job routineJob(int steps, int runs)
{
    Job job;
    job.routine = routineOf(steps);
    job.asked = "long";
    job.runs = runs;
    job.delayMs = 40;
    return job;
}

// One run with the held flag set. It must be taken: the limit on repeats is not what ends it.
Job held()
{
    Job job = command(1);
    job.held = true;
    return job;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, QueueLimits,
    testing::Values(LimitCase{"CommandAtTheLimit", command(kMaxRepeats), true, ""},
                    LimitCase{"CommandOnePast", command(kMaxRepeats + 1), false,
                              "dance 21 times is more than a step may send (20)"},
                    LimitCase{"RoutineAtTheLimit", routineJob(50, 2), true, ""},
                    LimitCase{"RoutineOnePast", routineJob(101, 1), false,
                              "the routine long 1 times is 101 steps, more than a routine may have (100)"},
                    LimitCase{"RoutineRunsMultiply", routineJob(34, 3), false,
                              "the routine long 3 times is 102 steps, more than a routine may have (100)"},
                    LimitCase{"HeldIsBoundedByItsTime", held(), true, ""}),
    [](const testing::TestParamInfo<LimitCase>& p) { return p.param.name; });

// A queue that goes without its loop ever running (a server that could not
// start) finishes the command under way and sends nothing that waited.
TEST(QueueEnd, GoneWithoutAShutdownItSendsNothingThatWaited)
{
    ScratchDir dir;
    // An ordinary file stands in for the port, so what the queue writes stays there to be counted
    // after the queue has gone.
    const std::string capture = dir.file("capture");
    ASSERT_TRUE(writeFile(capture, ""));
    {
        // The block ends the queue's life before the file is read. Locals go in reverse order, so
        // the queue is destroyed first and the loop it refers to is still there.
        EventLoop loop;
        IrSettings settings;
        settings.device = capture;
        JobQueue queue(loop, settings, 4);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(std::holds_alternative<JobQueue::Ticket>(queue.submit(command(1), [](const JobOutcome&) {})));
    }
    // One command is 144 bytes, so three sent would be 432. The bound is an upper one: it also
    // passes when the first command got out only in part or not at all.
    EXPECT_LE(readFile(capture).size(), 144u);
}

} // namespace
