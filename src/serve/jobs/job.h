#ifndef MIBBET_SERVE_JOB_H
#define MIBBET_SERVE_JOB_H

#include "ir/defaults.h"
#include "ir/send_frames.h"
#include "routines/routine.h"
#include "routines/runner.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// What any front end asks of the port, and what became of it: one model,
// one set of rules and one set of words, whatever the wire (HTTP, MQTT, the
// infrared daemons' socket). A front end only translates its wire to a Job
// and an outcome back.

enum class FrontEnd { Http, Mqtt, Lircd };

// Who asked: for the log, and for stopping what one client holds.
struct JobAsker {
    FrontEnd frontEnd = FrontEnd::Http;
    std::string peer;
};

// The front end as people name it: "HTTP", "MQTT", "the daemon socket".
const char* frontEndWords(FrontEnd frontEnd);

// A held button repeats whole transmissions at most this long.
inline constexpr std::chrono::minutes kHoldBound{2};

struct Job {
    std::string asked;                      // the job as it was asked for ("dance", "9", "show")
    std::optional<int> code;                // a command,
    std::shared_ptr<const Routine> routine; // or a routine, held for as long as the job lives
    int delayMs = kIrDefaultDelayMs;
    int runs = 1;      // the command or the routine this many times, back to back
    bool held = false; // again and again until stopped or kHoldBound
    std::string id;    // a client's name for it, to ask where it stands
    JobAsker asker;

    bool isRoutine() const { return routine != nullptr; }
    // A routine, a command sent more than once, or a held one: a stop has
    // something to end.
    bool canStop() const { return isRoutine() || runs > 1 || held; }
    // The steps it runs, the repeats put in (once, for a held job).
    Routine steps() const;
    // How long it takes at its delay (once round, for a held job).
    std::chrono::microseconds length() const;
};

struct JobOutcome {
    enum class Kind { Sent, Failed, Stopped, ShutDown } kind = Kind::Sent;
    IrResult result;        // the last transmission; for Failed, the one that failed
    RoutineOutcome routine; // how far its steps got
};

// A routine by its name in its own case, blanks around it no part of it;
// none when book has no such routine. The routine keeps book alive.
std::shared_ptr<const Routine> routineOfWord(std::string_view word, const std::shared_ptr<const RoutineBook>& book);

// The words every front end answers with.
namespace jobwords {
// "the command must be a name (sleep, party, ...) or a code from 0 to 15".
std::string notACommand();
inline constexpr const char* kNotARoutine = "the routine must be the name of one of the server's routines";
// "not a command (sleep, party, ..., or a code from 0 to 15) or one of the
// server's routines".
std::string neither();
inline constexpr const char* kQueueFull = "too many commands are waiting; try again shortly";
inline constexpr const char* kShuttingDown = "the server is shutting down; the command was not sent";
inline constexpr const char* kHeld = "a held button repeats on the port; stop it first";
inline constexpr const char* kNothingToStop = "no routine or repeated command is running";
inline constexpr const char* kUnexpected = "the server met an unexpected error; the command may not have been sent";
// "the delay must be a whole number of milliseconds from 40 to 300".
std::string badDelay();
// "larger than 1024 bytes": the one limit on what any front end reads.
std::string tooLarge(std::size_t limit);
// Why runs of job make more than a routine may hold, or none.
std::optional<std::string> tooLong(const Job& job);
} // namespace jobwords

// The outcome of a job that did not go out whole, in words: the failed
// transmission's reason, how far a stopped job got, or the shutdown.
std::string outcomeWords(const Job& job, const JobOutcome& outcome, const std::string& device, bool shuttingDown);

// The one size limit before anything a client sends is parsed.
inline constexpr std::size_t kMaxJobRequest = 1024;

#endif
