#include "serve/lircd_server.h"

#include "cmdline/unix_socket.h"
#include "ir/failure_text.h"
#include "serve/lircd_protocol.h"
#include "serve/log.h"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// A pause before accepting again when the process has no descriptor left.
constexpr std::chrono::seconds kExhaustedPause{1};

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

LircdServer::LircdServer(EventLoop& loop, JobQueue& queue, const RoutineLibrary& routines, int delayMs,
                         std::string version)
    : loop_(loop), queue_(queue), routines_(routines), delayMs_(delayMs), version_(std::move(version))
{
}

LircdServer::~LircdServer()
{
    stop();
}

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
    resume_.setEnabled(false);
}

bool LircdServer::listenUnix(const std::string& path, std::string& error)
{
    const int fd = listenOnUnixSocket(path, error);
    if (fd < 0)
        return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    unixPath_ = path;
    auto listener = std::make_unique<Listener>();
    listener->fd = fd;
    Listener* self = listener.get();
    listener->source = loop_.watch(fd, EPOLLIN, [this, self](std::uint32_t) { accept(*self); });
    listening_.push_back(std::move(listener));
    readyToPause();
    return true;
}

bool LircdServer::listenTcp(const sockaddr_storage& address, std::string& error)
{
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    const socklen_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0) {
        error = irErrorText(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    auto listener = std::make_unique<Listener>();
    listener->fd = fd;
    Listener* self = listener.get();
    listener->source = loop_.watch(fd, EPOLLIN, [this, self](std::uint32_t) { accept(*self); });
    listening_.push_back(std::move(listener));
    readyToPause();
    return true;
}

void LircdServer::stopAccepting()
{
    resume_.reset();
    for (auto& listener : listening_)
        listener->source.reset();
}

void LircdServer::stop()
{
    stopAccepting();
    while (!clients_.empty())
        drop(clients_.begin()->first);
    for (auto& listener : listening_)
        close(listener->fd);
    listening_.clear();
    if (!unixPath_.empty())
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
        client->id = nextId_++;
        client->fd = fd;
        client->peer = peerOf(fd);
        client->active = Clock::now();
        client->refused = static_cast<int>(clients_.size()) >= kMaxClients && !makeRoom();
        const std::uint64_t id = client->id;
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
    const std::uint64_t id = client.id;
    while (!client.waiting && !client.closing) {
        const std::size_t end = client.in.find('\n');
        if (end == std::string::npos)
            return;
        std::string line = client.in.substr(0, end);
        client.in.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        client.active = Clock::now();
        if (line.size() > kMaxLircLine || lircLineLooksLikeHttp(line)) {
            drop(id);
            return;
        }
        if (client.refused) {
            client.closing = true;
            write(client, lircReply(line, false, {"too many clients are connected; try again shortly"}));
            return;
        }
        if (!answer(client, line)) {
            drop(id);
            return;
        }
        if (find(id) == nullptr)
            return;
    }
}

bool LircdServer::answer(Client& client, const std::string& line)
{
    const std::shared_ptr<const RoutineBook> book = routines_.book();
    const LircRequest request = understandLircLine(line, *book, version_);
    if (request.kind == LircRequest::Kind::Answer) {
        write(client, lircReply(line, request.ok, request.data));
        return true;
    }
    Job job;
    job.asker = JobAsker{FrontEnd::Lircd, client.peer};
    job.delayMs = delayMs_;
    job.runs = request.count;
    if (request.routine.empty()) {
        job.code = request.code;
        job.asked = request.asked;
    } else {
        job.routine = routineOfWord(request.routine, book);
        job.asked = request.routine;
    }
    if (const std::optional<std::string> tooLong = jobwords::tooLong(job)) {
        write(client, lircReply(line, false, {*tooLong}));
        return true;
    }
    const std::uint64_t id = client.id;
    const Job asked = job;
    const std::variant<JobQueue::Ticket, JobQueue::Refused> taken =
        queue_.submit(std::move(job), [this, id, line, asked](const JobOutcome& outcome) {
            Client* c = find(id);
            if (c == nullptr)
                return; // it left; the job went out all the same
            c->waiting = false;
            if (outcome.kind == JobOutcome::Kind::Sent)
                write(*c, lircReply(line, true, {}));
            else
                write(*c, lircReply(line, false, {outcomeWords(asked, outcome, queue_.device(), queue_.isShuttingDown())}));
            // The lines that came meanwhile, if it is still there.
            if ((c = find(id)) != nullptr)
                take(*c);
        });
    if (const auto* refused = std::get_if<JobQueue::Refused>(&taken)) {
        write(client, lircReply(line, false,
                                {*refused == JobQueue::Refused::ShuttingDown ? "the server is shutting down"
                                                                             : "too many commands are waiting"}));
        return true;
    }
    client.waiting = true;
    return true;
}

void LircdServer::write(Client& client, const std::string& text)
{
    client.out += text;
    flush(client);
}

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

void LircdServer::drop(std::uint64_t id)
{
    const auto found = clients_.find(id);
    if (found == clients_.end())
        return;
    found->second->source.reset();
    close(found->second->fd);
    clients_.erase(found);
}
