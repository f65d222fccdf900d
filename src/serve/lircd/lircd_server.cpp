/*
 * Turns request lines into answers or into jobs of the queue. answer() has a line parsed, then
 * replies at once or passes it to sendOnce(), sendStart() or sendStop(); replies go out through
 * reply(), which also logs them. An accepted single send is answered only from its done callback,
 * and its client waits until then. held_ and sending_ keep the tickets by which a job is stopped
 * or withdrawn later; they need no lock, since the callbacks run on the loop's thread too.
 */
#include "serve/lircd/lircd_server.h"

#include "serve/jobs/log.h"
#include "text/printable.h"

#include <memory>
#include <variant>

namespace {

// Request lines logged in one second at most; the rest are counted.
constexpr int kLoggedPerSecond = 50;

std::vector<std::string> routineNames(const RoutineBook& book)
{
    std::vector<std::string> names;
    names.reserve(book.size());
    for (const auto& [name, routine] : book)
        names.push_back(name);
    return names;
}

// Drops one CR at the end, for lines sent with CRLF. Callers keep the line as it came, since
// lircReply() is given it unchanged.
std::string withoutCr(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace

LircdServer::LircdServer(EventLoop& loop, JobQueue& queue, const RoutineLibrary& routines, int delayMs,
                         std::string version)
    : queue_(queue), routines_(routines), delayMs_(delayMs), version_(std::move(version)),
      lines_(loop, "lircd", LineServer::Limits{},
             LineServer::Handlers{[this](ClientId client, const std::string& line) { answer(client, line); },
                                  [this](ClientId client) { gone(client); },
                                  [](const std::string& text) { logLine(text); }})
{
    sayUnlogged_ = loop.after(std::chrono::seconds(1), [this] {
        if (unlogged_ > 0)
            logLine("lircd: " + std::to_string(unlogged_) + " more requests in the last second, not logged");
        unlogged_ = 0;
    });
    // It sleeps until logRequest() has a line to leave out.
    sayUnlogged_.setEnabled(false);
}

bool LircdServer::listenUnix(const std::string& path, mode_t mode, std::optional<gid_t> group, std::string& error)
{
    return lines_.listenUnix(path, mode, group, error);
}

int LircdServer::listenTcp(const sockaddr_storage& address, std::string& error)
{
    return lines_.listenTcp(address, error);
}

void LircdServer::answer(ClientId client, const std::string& line)
{
    const Clock::time_point since = Clock::now();
    // The book is held for the whole call and passed on with the routine, so that a replacement
    // meanwhile does not pull it away.
    const std::shared_ptr<const RoutineBook> book = routines_.book();
    const LircRequest request = understandLircLine(withoutCr(line), routineNames(*book), version_);
    if (request.kind == LircRequest::Kind::Answer)
        return reply(client, line, request.answer, since);
    if (request.kind == LircRequest::Kind::SendStop)
        return sendStop(client, line, request);
    Job job;
    job.asker = JobAsker{FrontEnd::Lircd, lines_.peer(client)};
    job.delayMs = delayMs_;
    job.asked = request.asked;
    if (request.routine.empty())
        job.code = request.code;
    else
        job.routine = routineOfWord(request.routine, book);
    if (request.kind == LircRequest::Kind::SendStart)
        return sendStart(client, line, std::move(job));
    // A request with 2 repeats gives 3 runs.
    job.runs = 1 + request.repeats;
    sendOnce(client, line, std::move(job));
}

void LircdServer::sendOnce(ClientId client, const std::string& line, Job job)
{
    const Clock::time_point since = Clock::now();
    // submit() takes the job itself, and the callback still needs it to word a failure.
    const Job asked = job;
    const std::variant<JobQueue::Ticket, JobQueue::Refusal> taken =
        queue_.submit(std::move(job), [this, client, line, asked, since](const JobOutcome& outcome) {
            // Forgotten first, so that gone() does not find a job that is over.
            sending_.erase(client);
            if (!lines_.has(client))
                return; // it left once the job had begun; it went out all the same
            reply(client, line,
                  outcome.kind == JobOutcome::Kind::Sent
                      ? LircAnswer{}
                      : lircError(outcomeWords(asked, outcome, queue_.device(), queue_.isShuttingDown())),
                  since);
            lines_.finished(client); // the lines that came meanwhile
        });
    if (const auto* refused = std::get_if<JobQueue::Refusal>(&taken))
        // The daemon's own words where its clients read them.
        return reply(client, line,
                     lircError(refused->why == JobQueue::Refused::Held ? "busy: repeating" : refused->words), since);
    // The callback comes from the loop and cannot have run yet, so the entry is made before it is
    // erased.
    sending_[client] = {std::get<JobQueue::Ticket>(taken), line};
    lines_.wait(client);
}

void LircdServer::gone(ClientId client)
{
    // A held button outlives its client, as with the daemon: irsend holds
    // one in one call and lets it go in another. A send that has not begun
    // is the client's alone: nobody would hear how it went.
    const auto found = sending_.find(client);
    if (found == sending_.end())
        return;
    const auto [ticket, line] = found->second;
    sending_.erase(found);
    // When withdraw() succeeds, done is never called, hence the erase above. When it fails the job
    // goes on, and its callback finds the client gone.
    if (queue_.withdraw(ticket))
        logRequest("lircd " + printable(withoutCr(line)) + ": its client left before it began; not sent");
}

void LircdServer::sendStart(ClientId client, const std::string& line, Job job)
{
    const Clock::time_point since = Clock::now();
    // One button held at a time, as with the daemon.
    if (held_)
        return reply(client, line, lircError("already repeating"), since);
    job.held = true;
    const Job asked = job;
    // The callback is built before submit() gives out the ticket, so it shares a place that is
    // filled in below, before the loop can call it.
    const auto ticket = std::make_shared<JobQueue::Ticket>(0);
    const std::variant<JobQueue::Ticket, JobQueue::Refusal> taken =
        queue_.submit(std::move(job), [this, asked, ticket](const JobOutcome& outcome) {
            // sendStop() clears held_ at once, while the job may still be ending. If ticket 4 is
            // stopped and 5 held meanwhile, the end of 4 must leave 5 alone.
            if (held_ && held_->ticket == *ticket)
                held_.reset();
            // The client had its answer at the start, so a failure can only go to the log.
            if (outcome.kind == JobOutcome::Kind::Failed)
                logLine("lircd: holding " + printable(asked.asked) + ": "
                        + outcomeWords(asked, outcome, queue_.device(), false));
        });
    if (const auto* refused = std::get_if<JobQueue::Refusal>(&taken))
        return reply(client, line, lircError(refused->words), since);
    *ticket = std::get<JobQueue::Ticket>(taken);
    held_ = Held{*ticket, asked};
    // It repeats from now until a SEND_STOP (from any client) or the bound.
    reply(client, line, LircAnswer{}, since);
}

void LircdServer::sendStop(ClientId client, const std::string& line, const LircRequest& request)
{
    const Clock::time_point since = Clock::now();
    // A job matches by its routine's name when the request names a routine, otherwise by its code;
    // with anyCode set, whatever runs matches.
    const auto names = [&](const Job& job) {
        return request.anyCode || (request.routine.empty() ? job.code && *job.code == request.code
                                                           : job.routine && job.routine->name == request.routine);
    };
    if (held_) {
        if (!names(held_->job))
            return reply(client, line, lircError("specified code does not match"), since);
        queue_.stop(held_->ticket); // running or still waiting: that one only
        // Cleared now and not at the job's end, so that a new SEND_START is not turned away as
        // already repeating.
        held_.reset();
        return reply(client, line, LircAnswer{}, since);
    }
    // One stop for every front end: whatever started the job that runs.
    const std::optional<Job> running = queue_.running();
    if (!running || !running->canStop())
        return reply(client, line, lircError("not repeating"), since);
    if (!names(*running))
        return reply(client, line, lircError("specified code does not match"), since);
    queue_.stopRunning();
    reply(client, line, LircAnswer{}, since);
}

void LircdServer::reply(ClientId client, const std::string& line, const LircAnswer& answer, Clock::time_point since)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    logRequest("lircd " + printable(withoutCr(line)) + " " + (answer.ok ? "SUCCESS " : "ERROR ") + std::to_string(ms)
               + " ms");
    lines_.write(client, lircReply(line, answer));
}

void LircdServer::logRequest(const std::string& text)
{
    const Clock::time_point now = Clock::now();
    // A new count begins with the first line that comes a second or more after the last count
    // began. Of 120 requests within half a second, 50 are logged and 70 counted.
    if (now - logSince_ >= std::chrono::seconds(1)) {
        logSince_ = now;
        logged_ = 0;
    }
    if (logged_ < kLoggedPerSecond) {
        ++logged_;
        logLine(text);
        return;
    }
    // Only the first line left out starts the timer; if later ones did too, they would push the
    // message back for as long as the flood lasts.
    if (unlogged_++ == 0)
        sayUnlogged_.restart(std::chrono::seconds(1));
}
