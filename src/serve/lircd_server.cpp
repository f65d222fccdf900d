/*
 * Serves socket clients that speak the line protocol, on the loop's thread. A listener's event
 * leads to accept(), a client's bytes go through readFrom() into its buffer, take() cuts them into
 * lines, and answer() either replies or makes a job for the queue. While a SEND_ONCE is in the
 * queue, the client's later lines stay in its buffer, so its replies keep the order of its lines.
 * Writing can end in drop(), which frees the Client, so code that goes on afterwards looks it up
 * again by id.
 */
#include "serve/lircd_server.h"

#include "cmdline/unix_socket.h"
#include "ir/failure_text.h"
#include "serve/lircd_protocol.h"
#include "serve/log.h"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A pause before accepting again when the process has no descriptor left.
constexpr std::chrono::seconds kExhaustedPause{1};

// The address for the log and for the job's asker, without the port. A peer that is neither IPv4
// nor IPv6, as on the Unix socket, is "local"; the text is empty when the peer cannot be asked
// for.
std::string peerOf(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    else
        return "local";
    return text;
}

} // namespace

// The loop, the queue and the library are held by reference and must outlive the server. The
// callbacks given to the queue hold this, so the server must still exist when their outcomes are
// delivered.
LircdServer::LircdServer(EventLoop& loop, JobQueue& queue, const RoutineLibrary& routines, int delayMs,
                         std::string version)
    : loop_(loop), queue_(queue), routines_(routines), delayMs_(delayMs), version_(std::move(version))
{
}

LircdServer::~LircdServer()
{
    stop();
}

// Both listen methods call this; the second call finds the timer made and leaves it.
void LircdServer::readyToPause()
{
    // Made while descriptors are there to make it with: a timer out of
    // descriptors would be none.
    if (resume_)
        return;
    resume_ = loop_.after(kExhaustedPause, [this] {
        for (auto& listener : listening_)
            listener->source.setEnabled(true);
    });
    // Kept off until pauseAccepting() restarts it, since nothing is paused yet.
    resume_.setEnabled(false);
}

bool LircdServer::listenUnix(const std::string& path, mode_t mode, std::optional<gid_t> group, std::string& error)
{
    const int fd = listenOnUnixSocket(path, error);
    if (fd < 0)
        return false;
    // Made 0660 for the owner and its group; then the group and the mode
    // asked for, so that another user's client (irsend, a media centre)
    // may connect where the person allows it.
    const auto undo = [&](const std::string& what) {
        // errno is read before close() and unlink(), either of which may change it.
        error = irPrintable(path) + ": " + what + ": " + irErrorText(errno);
        close(fd);
        unlink(path.c_str());
        return false;
    };
    // Only root, or a member of the group, may give a file to a group.
    if (group && chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) {
        // getgrgid() may change errno, and undo() reads it, so the reason chown() gave is kept and
        // put back.
        const int why = errno;
        const struct group* entry = getgrgid(*group); // no other thread looks groups up
        const std::string name = entry != nullptr ? irPrintable(entry->gr_name) : std::to_string(*group);
        errno = why;
        return undo("cannot give it to group " + name
                    + (why == EPERM ? " (the server's user must be one of its members)" : ""));
    }
    if (chmod(path.c_str(), mode) != 0)
        return undo("cannot set its mode");
    // Device and inode together identify this very file, so stop() can tell it from another one
    // later found at the same path.
    struct stat made {};
    if (lstat(path.c_str(), &made) == 0) {
        unixDevice_ = made.st_dev;
        unixInode_ = made.st_ino;
    }
    // accept() takes connections until none is left; on a blocking descriptor that last call would
    // hold up the whole loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    unixPath_ = path;
    auto listener = std::make_unique<Listener>();
    listener->fd = fd;
    // The callback may keep this pointer because the Listener lives on the heap: when listening_
    // grows, only the unique_ptr moves.
    Listener* self = listener.get();
    listener->source = loop_.watch(fd, EPOLLIN, [this, self](std::uint32_t) { accept(*self); });
    listening_.push_back(std::move(listener));
    readyToPause();
    return true;
}

int LircdServer::listenTcp(const sockaddr_storage& address, std::string& error)
{
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    const socklen_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0) {
        // The error is taken before close() can change errno. A socket() that failed comes here
        // too, with nothing to close.
        error = irErrorText(errno);
        if (fd >= 0)
            close(fd);
        return 0;
    }
    // Asked for port 0, the kernel picks a free one, so the port returned is read back from the
    // socket and not from address.
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    const int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                                                 : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    auto listener = std::make_unique<Listener>();
    listener->fd = fd;
    Listener* self = listener.get();
    listener->source = loop_.watch(fd, EPOLLIN, [this, self](std::uint32_t) { accept(*self); });
    listening_.push_back(std::move(listener));
    readyToPause();
    return port;
}

void LircdServer::broadcast(const std::string& text)
{
    // The ids are copied first because write() may drop a client, and erasing it from clients_
    // would break a loop running over the map. A client dropped on the way is simply not found.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, client] : clients_)
        ids.push_back(id);
    for (const std::uint64_t id : ids) {
        if (Client* c = find(id); c != nullptr && !c->refused)
            write(*c, text);
    }
}

void LircdServer::stopAccepting()
{
    // The timer goes too, or a pause still running would end by enabling the listeners again.
    // Their descriptors stay open until stop().
    resume_.reset();
    for (auto& listener : listening_)
        listener->source.reset();
}

// Drops the clients without waiting for answers still unsent; jobs they gave stay in the queue,
// and their outcomes find no client. Lists and path are left empty, so the destructor may call
// this again after an explicit stop.
void LircdServer::stop()
{
    stopAccepting();
    while (!clients_.empty())
        drop(clients_.begin()->first);
    for (auto& listener : listening_)
        close(listener->fd);
    listening_.clear();
    // Only while it is still this server's socket: a file put in its place,
    // or another server's live socket, stays.
    struct stat now {};
    if (!unixPath_.empty() && lstat(unixPath_.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == unixDevice_
        && now.st_ino == unixInode_)
        unlink(unixPath_.c_str());
    unixPath_.clear();
}

void LircdServer::accept(Listener& listener)
{
    for (;;) {
        const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pauseAccepting();
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                exhaustedSaid_ = false; // every waiting client taken: the shortage is over
            return; // anything else: the client is gone
        }
        auto client = std::make_unique<Client>();
        // Ids count up and are not handed out again, unlike descriptors, so the late outcome of a
        // job cannot reach a newer client that got the same fd.
        client->id = nextId_++;
        client->fd = fd;
        client->peer = peerOf(fd);
        client->active = Clock::now();
        // With 32 clients held, the next one takes the place of the idlest. If none can go it is
        // still added, marked refused, so that it can be told why; clients_ may therefore hold
        // more than kMaxClients.
        client->refused = static_cast<int>(clients_.size()) >= kMaxClients && !makeRoom();
        const std::uint64_t id = client->id;
        // Holds the id and not a pointer, and looks it up again after flush(), which may have
        // dropped the client before there is anything to read.
        client->source = loop_.watch(fd, EPOLLIN | EPOLLRDHUP, [this, id](std::uint32_t revents) {
            Client* c = find(id);
            if (c == nullptr)
                return;
            if ((revents & EPOLLOUT) != 0)
                flush(*c);
            if ((c = find(id)) != nullptr && (revents & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0)
                readFrom(*c);
        });
        clients_.emplace(id, std::move(client));
    }
}

void LircdServer::pauseAccepting()
{
    // Out of descriptors: accepting again at once would find none either,
    // and spin. It waits a moment, and says so once.
    if (!exhaustedSaid_)
        logLine("lircd: out of file descriptors; not taking new clients for a moment");
    // Stays set through repeated pauses, so a long shortage gives one log line; accept() clears it
    // once it has emptied the queue of connections.
    exhaustedSaid_ = true;
    for (auto& listener : listening_)
        listener->source.setEnabled(false);
    resume_.restart(kExhaustedPause);
}

LircdServer::Client* LircdServer::find(std::uint64_t id)
{
    const auto found = clients_.find(id);
    return found == clients_.end() ? nullptr : found->second.get();
}

// Passes over clients waiting for a job, who are owed its outcome, and refused ones, who hold no
// place. If the clients' last lines came at 10, 20 and 30 s and the first waits for its job, the
// second is dropped.
bool LircdServer::makeRoom()
{
    Client* idlest = nullptr;
    for (auto& [id, client] : clients_) {
        if (!client->waiting && !client->refused && (idlest == nullptr || client->active < idlest->active))
            idlest = client.get();
    }
    if (idlest == nullptr)
        return false;
    drop(idlest->id);
    return true;
}

// Reads until the socket is empty, and only then lets take() look for lines. A line may arrive in
// pieces over several calls; the pieces gather in client.in. The client may be gone on return.
void LircdServer::readFrom(Client& client)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            // Gone: its place is free at once.
            drop(client.id);
            return;
        }
        client.in.append(buffer, static_cast<std::size_t>(n));
        // A client that sends without newlines is dropped once its line is
        // too long to be one.
        if (client.in.size() > kMaxLircLine && client.in.find('\n') == std::string::npos) {
            drop(client.id);
            return;
        }
    }
    take(client);
}

void LircdServer::take(Client& client)
{
    // Copied because client may be freed below, when its own id can no longer be read.
    const std::uint64_t id = client.id;
    while (!client.waiting && !client.closing) {
        const std::size_t end = client.in.find('\n');
        if (end == std::string::npos)
            return;
        // As it came, a CR included: the answer echoes it so.
        const std::string line = client.in.substr(0, end);
        // Removed before it is answered, so that when take() runs again after a job it starts with
        // the next line.
        client.in.erase(0, end + 1);
        client.active = Clock::now();
        // The length is checked here as well, since readFrom() lets a long line through when a
        // newline is already in the buffer.
        if (line.size() > kMaxLircLine || lircLineLooksLikeHttp(line)) {
            if (line.size() <= kMaxLircLine)
                logLine("lircd: closed " + client.peer + ", whose request was HTTP (a web page's, through a browser)");
            drop(id);
            return;
        }
        if (client.refused) {
            // Set before the write: flush() drops a closing client as soon as all is sent, and
            // otherwise keeps it until the rest has gone. The refusal waits for a first line
            // because the reply repeats it.
            client.closing = true;
            write(client, lircReply(line, false, {"too many clients are connected; try again shortly"}));
            return;
        }
        if (!answer(client, line)) {
            drop(id);
            return;
        }
        // A failed send inside the reply may have freed the client, and the loop's condition would
        // then read freed memory.
        if (find(id) == nullptr)
            return;
    }
}

bool LircdServer::answer(Client& client, const std::string& line)
{
    const Clock::time_point since = Clock::now();
    // Only the copy to be parsed loses its CR; line keeps it for the reply.
    std::string command = line;
    if (!command.empty() && command.back() == '\r')
        command.pop_back();
    // This one book serves both to understand the line and to find the routine, so the name just
    // matched is looked up where it was found.
    const std::shared_ptr<const RoutineBook> book = routines_.book();
    const LircRequest request = understandLircLine(command, *book, version_);
    if (request.kind == LircRequest::Kind::Answer) {
        reply(client, line, request.answer, since);
        return true;
    }
    if (request.kind == LircRequest::Kind::SendStop) {
        sendStop(client, line, request);
        return true;
    }
    Job job;
    job.asker = JobAsker{FrontEnd::Lircd, client.peer};
    job.delayMs = delayMs_;
    job.asked = request.asked;
    if (request.routine.empty())
        job.code = request.code;
    else
        job.routine = routineOfWord(request.routine, book);
    if (request.kind == LircRequest::Kind::SendStart) {
        sendStart(client, line, std::move(job));
        return true;
    }
    // SEND_ONCE with a count of 2 makes 3 runs: the first and two more.
    job.runs = 1 + request.repeats;
    sendOnce(client, line, std::move(job));
    return true;
}

// Replies at once when the job is too long or the queue refuses it; otherwise the reply comes from
// the callback when the job is over, and its logged time includes the wait in the queue.
void LircdServer::sendOnce(Client& client, const std::string& line, Job job)
{
    const Clock::time_point since = Clock::now();
    if (const std::optional<std::string> tooLong = jobwords::tooLong(job))
        return reply(client, line, lircError(*tooLong), since);
    const std::uint64_t id = client.id;
    // The job is moved into the queue, so the callback keeps its own copy to word a failure with.
    const Job asked = job;
    const std::variant<JobQueue::Ticket, JobQueue::Refused> taken =
        queue_.submit(std::move(job), [this, id, line, asked, since](const JobOutcome& outcome) {
            Client* c = find(id);
            if (c == nullptr)
                return; // it left; the job went out all the same
            // Cleared before take() is called below, which would otherwise return without reading
            // a line.
            c->waiting = false;
            reply(*c, line,
                  outcome.kind == JobOutcome::Kind::Sent
                      ? LircAnswer{}
                      : lircError(outcomeWords(asked, outcome, queue_.device(), queue_.isShuttingDown())),
                  since);
            // The lines that came meanwhile, if it is still there.
            if ((c = find(id)) != nullptr)
                take(*c);
        });
    if (const auto* refused = std::get_if<JobQueue::Refused>(&taken))
        return reply(client, line,
                     lircError(*refused == JobQueue::Refused::ShuttingDown ? "the server is shutting down"
                                                                           : "too many commands are waiting"),
                     since);
    // Makes take() stop after this line. Setting it after submit() is in time, since outcomes are
    // handed over later by the loop.
    client.waiting = true;
}

void LircdServer::sendStart(Client& client, const std::string& line, Job job)
{
    const Clock::time_point since = Clock::now();
    // One button held at a time, as with the daemon.
    if (held_)
        return reply(client, line, lircError("already repeating"), since);
    job.held = true;
    const Job asked = job;
    // The callback is made before submit() gives the ticket, so it shares this number, which is
    // filled in afterwards.
    const auto ticket = std::make_shared<JobQueue::Ticket>(0);
    const std::variant<JobQueue::Ticket, JobQueue::Refused> taken =
        queue_.submit(std::move(job), [this, asked, ticket](const JobOutcome& outcome) {
            // Clears only its own hold. If ticket 7 was stopped and 8 started since, the late
            // outcome of 7 must leave 8 held.
            if (held_ && held_->ticket == *ticket)
                held_.reset();
            if (outcome.kind == JobOutcome::Kind::Failed)
                logLine("lircd: holding " + irPrintable(asked.asked) + ": "
                        + outcomeWords(asked, outcome, queue_.device(), false));
        });
    if (const auto* refused = std::get_if<JobQueue::Refused>(&taken))
        return reply(client, line,
                     lircError(*refused == JobQueue::Refused::ShuttingDown ? "the server is shutting down"
                                                                           : "too many commands are waiting"),
                     since);
    *ticket = std::get<JobQueue::Ticket>(taken);
    // The client is not marked waiting: it is answered now and may send its SEND_STOP on the same
    // connection. A later failure can therefore only be logged.
    held_ = Held{*ticket, asked};
    // It repeats from now until a SEND_STOP (from any client) or the bound.
    reply(client, line, LircAnswer{}, since);
}

void LircdServer::sendStop(Client& client, const std::string& line, const LircRequest& request)
{
    const Clock::time_point since = Clock::now();
    // Whether the request means this job: a bare SEND_STOP fits any, a routine is compared by name
    // and a command by code. A stop for code 3 does not fit a routine, nor a job with another
    // code.
    const auto names = [&](const Job& job) {
        return request.anyCode || (request.routine.empty() ? job.code && *job.code == request.code
                                                           : job.routine && job.routine->name == request.routine);
    };
    // The held job comes first, even if it still waits in the queue; when the name does not fit
    // it, the running job is not looked at.
    if (held_) {
        if (!names(held_->job))
            return reply(client, line, lircError("specified code does not match"), since);
        queue_.stop(held_->ticket);
        // Released at once and not when the outcome comes, so a new SEND_START may follow
        // directly.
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

// Logs the line without its CR and made printable, but sends it back as it came. The client may be
// gone on return.
void LircdServer::reply(Client& client, const std::string& line, const LircAnswer& answer, Clock::time_point since)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    std::string shown = line;
    if (!shown.empty() && shown.back() == '\r')
        shown.pop_back();
    logLine("lircd " + irPrintable(shown) + " " + (answer.ok ? "SUCCESS " : "ERROR ") + std::to_string(ms) + " ms");
    write(client, lircReply(line, answer.ok, answer.data));
}

void LircdServer::write(Client& client, const std::string& text)
{
    // Added behind whatever is still unsent, so answers leave in order.
    client.out += text;
    flush(client);
}

// Sends what the socket takes and keeps the rest: of 100 bytes with 60 taken, 40 stay until
// EPOLLOUT tells of room. That event is asked for only while something is left, as a writable
// socket would otherwise wake the loop without end. MSG_NOSIGNAL turns a vanished peer into an
// error here instead of a SIGPIPE that would end the process.
void LircdServer::flush(Client& client)
{
    while (!client.out.empty()) {
        const ssize_t n = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            drop(client.id);
            return;
        }
        client.out.erase(0, static_cast<std::size_t>(n));
    }
    if (client.out.empty() && client.closing) {
        drop(client.id);
        return;
    }
    // A client that does not read its answers holds them here, not the loop.
    client.source.setEvents(EPOLLIN | EPOLLRDHUP | (client.out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT)));
}

// Takes the id by value, since callers pass client.id out of the very object freed here. An id
// already gone is ignored; references to the client are dead afterwards.
void LircdServer::drop(std::uint64_t id)
{
    const auto found = clients_.find(id);
    if (found == clients_.end())
        return;
    // A held button outlives its client, as with the daemon: irsend holds
    // one in one call and lets it go in another. Its bound ends it else.
    found->second->source.reset();
    // Closed only after the loop has let go of it, because the number may be given to the next
    // connection at once.
    close(found->second->fd);
    clients_.erase(found);
}
