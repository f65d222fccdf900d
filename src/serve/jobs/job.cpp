/*
 * Holds the rules and wording for jobs that the front ends share. A Job names either a command
 * code or a routine from the book; steps() unrolls it into one Routine, from which length() takes
 * its time. tooLong() checks the same totals without unrolling, and outcomeWords() turns a
 * JobOutcome into text.
 */
#include "serve/jobs/job.h"

#include "text/numbers.h"
#include "ir/commands.h"
#include "ir/failure_text.h"
#include "ir/frames.h"
#include "text/printable.h"
#include "text/words.h"

std::shared_ptr<const Routine> routineOfWord(std::string_view word, const std::shared_ptr<const RoutineBook>& book)
{
    if (!book)
        return nullptr;
    const auto found = book->find(std::string(trimmed(word)));
    if (found == book->end())
        return nullptr;
    // Points at the routine inside the book but shares ownership of the whole book, so the routine
    // stays valid even if everyone else lets go of that book.
    return std::shared_ptr<const Routine>(book, &found->second);
}

// A routine of 3 steps with runs 2 gives 6 steps, whereas a command with runs 3 stays a single
// Send step that carries the count. A job without a code would send code 0.
Routine Job::steps() const
{
    Routine all;
    all.name = asked;
    if (routine) {
        for (int i = 0; i < runs; ++i)
            all.steps.insert(all.steps.end(), routine->steps.begin(), routine->steps.end());
    } else {
        all.steps.push_back(RoutineStep{RoutineStep::Kind::Send, code.value_or(0), runs, std::nullopt, {}});
    }
    return all;
}

std::chrono::microseconds Job::length() const
{
    return routineLength(steps(), delayMs);
}

const char* frontEndWords(FrontEnd frontEnd)
{
    // Without a default case, a compiler that warns about enum switches can point out a front end
    // added later without words.
    switch (frontEnd) {
    case FrontEnd::Http:
        return "HTTP";
    case FrontEnd::Mqtt:
        return "MQTT";
    case FrontEnd::Lircd:
        break;
    }
    return "the daemon socket";
}

namespace jobwords {

std::string notACommand()
{
    return "the command must be a name (" + irCommandNamesText() + ") or a code from 0 to 15";
}

std::string neither()
{
    return "not a command (" + irCommandNamesText() + ", or a code from 0 to 15) or one of the server's routines";
}

std::string badDelay()
{
    return "the delay must be a whole number of milliseconds from " + irDelayRangeText();
}

std::string tooLarge(std::size_t limit)
{
    return "larger than " + std::to_string(limit) + " bytes";
}

std::optional<std::string> tooLong(const Job& job)
{
    // A job may be no more than a routine may: so many steps, and a step
    // sent so many times at the most. A held job is bounded by its time.
    if (job.held)
        return std::nullopt;
    if (!job.routine) {
        // A command is one step, so its runs are held to the repeat limit; exactly kMaxRepeats
        // still passes.
        if (job.runs > kMaxRepeats)
            return printable(job.asked) + " " + std::to_string(job.runs) + " times is more than a step may send ("
                   + std::to_string(kMaxRepeats) + ")";
        return std::nullopt;
    }
    // The unrolled total is what counts: 10 steps run 3 times make 30. It is multiplied as size_t,
    // so runs must not be negative.
    const std::size_t steps = job.routine->steps.size() * static_cast<std::size_t>(job.runs);
    if (steps > static_cast<std::size_t>(kMaxRoutineSteps))
        return "the routine " + printable(job.asked) + " " + std::to_string(job.runs) + " times is " + std::to_string(steps)
               + " steps, more than a routine may have (" + std::to_string(kMaxRoutineSteps) + ")";
    return std::nullopt;
}

} // namespace jobwords

std::string outcomeWords(const Job& job, const JobOutcome& outcome, const std::string& device, bool shuttingDown)
{
    // Failed reads outcome.result and Stopped reads outcome.routine. shuttingDown matters only for
    // a job stopped partway; ShutDown is for one that was not sent at all. A sent job gives an
    // empty string.
    switch (outcome.kind) {
    case JobOutcome::Kind::Failed:
        return irFailureText(device, outcome.result);
    case JobOutcome::Kind::Stopped:
        if (shuttingDown)
            return std::string("the server is shutting down; ") + (job.isRoutine() ? "the routine " : "")
                   + routineStoppedText(outcome.routine);
        return routineStoppedText(outcome.routine);
    case JobOutcome::Kind::ShutDown:
        return jobwords::kShuttingDown;
    case JobOutcome::Kind::Sent:
        break;
    }
    return {};
}
