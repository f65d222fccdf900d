#include "lircd/line_server.h"

#include "lircd/protocol.h"
#include "text/printable.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A pause before accepting again when the process has no descriptor left.
constexpr std::chrono::seconds kExhaustedPause{1};

// Descriptors kept free for the program's other sockets (the page's HTTP
// connections, the broker): a client accepted above them makes room.
constexpr long kDescriptorReserve = 8;

// What one read of a client takes: with the line limit, all a client's
// unread bytes can cost the program.
constexpr std::size_t kReadChunk = 4096;

std::string peerOf(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return "local";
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

struct LineServer::Client {
    ClientId id = 0;
    int fd = -1;
    std::string peer;
    EventLoop::Source source;
    std::string in;         // bytes read; those before `taken` are handed over
    std::size_t taken = 0;
    std::string out;        // answers the socket has not taken yet
    bool waiting = false;   // for the answer to its line: not read meanwhile
    bool ended = false;     // it sent all it will (its end of input came)
    bool refused = false;   // no place was free: told so, then closed
    bool closing = false;   // closed once what is owed is written
    bool later = false;     // in later_
    Clock::time_point active;

    bool hasLine() const { return in.find('\n', taken) != std::string::npos; }
};

LineServer::LineServer(EventLoop& loop, std::string name, Limits limits, Handlers handlers)
    : loop_(loop), name_(std::move(name)), limits_(limits), handlers_(std::move(handlers))
{
    rlimit limit{};
    descriptorLimit_ = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(limit.rlim_cur)
                           : 1L << 20;
}

LineServer::~LineServer()
{
    stop();
}

void LineServer::addListener(int fd)
{
    // Made while descriptors are there to make them with: out of
    // descriptors, no timer or source could be made.
    if (!resume_) {
        resume_ = loop_.after(kExhaustedPause, [this] {
            for (auto& listener : listening_)
                listener->source.setEnabled(true);
        });
        resume_.setEnabled(false);
        takeLater_ = loop_.soon([this] { takeWaiting(); });
        takeLater_.setEnabled(false);
    }
    auto listener = std::make_unique<Listener>();
    listener->fd = fd;
    Listener* self = listener.get();
    listener->source = loop_.watch(fd, EPOLLIN, [this, self](std::uint32_t) { accept(*self); });
    listening_.push_back(std::move(listener));
}

bool LineServer::listenUnix(const std::string& path, mode_t mode, std::optional<gid_t> group, std::string& error)
{
    std::optional<UnixSocketFile> made = listenOnUnixSocket(path, mode, group, error);
    if (!made)
        return false;
    unixPath_ = path;
    unixSocket_ = *made;
    addListener(made->fd);
    return true;
}

int LineServer::listenTcp(const sockaddr_storage& address, std::string& error)
{
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    const socklen_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0) {
        error = errnoText(errno);
        if (fd >= 0)
            close(fd);
        return 0;
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    addListener(fd);
    return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                                       : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

void LineServer::stopAccepting()
{
    resume_.setEnabled(false);
    for (auto& listener : listening_)
        listener->source.reset();
}

void LineServer::stop()
{
    stopAccepting();
    while (!clients_.empty())
        drop(clients_.begin()->first);
    for (auto& listener : listening_) {
        if (listener->fd != unixSocket_.fd)
            close(listener->fd);
    }
    listening_.clear();
    closeUnixSocket(unixPath_, unixSocket_);
    unixPath_.clear();
    takeLater_.reset();
    resume_.reset();
}

bool LineServer::descriptorsShort(int fd) const
{
    // Descriptors are handed out lowest first: a new one this high means
    // nearly all below it are taken.
    return fd >= descriptorLimit_ - kDescriptorReserve;
}

void LineServer::accept(Listener& listener)
{
    for (;;) {
        int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (makeRoom())
                    continue;
                pauseAccepting();
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                exhaustedSaid_ = false; // every waiting client taken: the shortage is over
            }
            return;
        }
        const bool short_ = descriptorsShort(fd);
        bool refused = false;
        if (clients_.size() >= limits_.maxClients || short_)
            refused = !makeRoom();
        if (refused && short_) {
            close(fd); // no descriptor to spare even for the refusal
            continue;
        }
        if (short_ && !refused) {
            // The client that made room freed a lower descriptor: the new
            // one moves there, so the reserve at the top stays free for
            // the page, the device and the libraries.
            const int lower = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (lower >= 0 && lower < fd) {
                close(fd);
                fd = lower;
            } else if (lower >= 0) {
                close(lower);
            }
        }
        auto client = std::make_unique<Client>();
        client->id = nextId_++;
        client->fd = fd;
        client->peer = peerOf(fd);
        client->active = Clock::now();
        client->refused = refused;
        const ClientId id = client->id;
        client->source = loop_.watch(fd, EPOLLIN, [this, id](std::uint32_t revents) { onEvents(id, revents); });
        clients_.emplace(id, std::move(client));
    }
}

void LineServer::pauseAccepting()
{
    // Out of descriptors, with no client to spare: accepting again at once
    // would find none either, and spin. It waits a moment, and says so once.
    if (!exhaustedSaid_ && handlers_.log)
        handlers_.log(name_ + ": out of file descriptors; not taking new clients for a moment");
    exhaustedSaid_ = true;
    for (auto& listener : listening_)
        listener->source.setEnabled(false);
    resume_.restart(kExhaustedPause);
}

bool LineServer::makeRoom()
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

LineServer::Client* LineServer::find(ClientId id) const
{
    const auto found = clients_.find(id);
    return found == clients_.end() ? nullptr : found->second.get();
}

bool LineServer::has(ClientId client) const
{
    return find(client) != nullptr;
}

std::string LineServer::peer(ClientId client) const
{
    const Client* c = find(client);
    return c != nullptr ? c->peer : std::string();
}

void LineServer::onEvents(ClientId id, std::uint32_t revents)
{
    Client* c = find(id);
    if (c == nullptr)
        return;
    if ((revents & EPOLLOUT) != 0) {
        flush(*c);
        if ((c = find(id)) == nullptr)
            return;
    }
    if ((revents & EPOLLIN) != 0) {
        readFrom(*c);
        return;
    }
    if ((revents & (EPOLLHUP | EPOLLERR)) == 0)
        return;
    // Hung up while it was not read: gone, unless lines it sent before it
    // left are still to take.
    if (c->waiting || !c->hasLine()) {
        drop(id);
        return;
    }
    c->ended = true;
    takeLines(*c);
}

void LineServer::readFrom(Client& client)
{
    char buffer[kReadChunk];
    const ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n < 0) {
        drop(client.id);
        return;
    }
    if (n == 0)
        client.ended = true; // what it sent before still counts
    else
        client.in.append(buffer, static_cast<std::size_t>(n));
    takeLines(client);
}

void LineServer::takeLines(Client& client)
{
    const ClientId id = client.id;
    int lines = 0;
    while (!client.waiting && !client.closing) {
        const std::size_t end = client.in.find('\n', client.taken);
        if (end == std::string::npos) {
            // A client that sends without newlines is dropped once its line
            // is too long to be one.
            if (client.in.size() - client.taken > kMaxLircLine) {
                drop(id);
                return;
            }
            break;
        }
        if (lines == limits_.linesPerWake) {
            takeLater(client); // the others' turn first
            break;
        }
        ++lines;
        std::string line = client.in.substr(client.taken, end - client.taken);
        client.taken = end + 1;
        client.active = Clock::now();
        if (line.size() > kMaxLircLine || lircLineLooksLikeHttp(line)) {
            if (line.size() <= kMaxLircLine && handlers_.log)
                handlers_.log(name_ + ": closed " + client.peer + ", whose request was HTTP (a web page's, through a browser)");
            drop(id);
            return;
        }
        if (client.refused) {
            client.closing = true;
            write(id, lircReply(line, lircError("too many clients are connected; try again shortly")));
            return;
        }
        handlers_.line(id, line);
        if (find(id) == nullptr)
            return;
    }
    // What was taken goes at once; at most a chunk and a line stay.
    client.in.erase(0, client.taken);
    client.taken = 0;
    if (client.ended && !client.waiting && !client.hasLine()) {
        if (client.out.empty()) {
            drop(id);
            return;
        }
        client.closing = true;
    }
    update(client);
}

void LineServer::takeLater(Client& client)
{
    if (!client.later) {
        client.later = true;
        later_.push_back(client.id);
    }
    takeLater_.again();
}

void LineServer::takeWaiting()
{
    std::vector<ClientId> ids;
    ids.swap(later_);
    for (const ClientId id : ids) {
        if (Client* c = find(id)) {
            c->later = false;
            takeLines(*c);
        }
    }
}

void LineServer::update(Client& client)
{
    // Read only while it may bring more work: not while its answer is
    // owed, nor while lines of it are still to take. Answers it leaves
    // unread meanwhile are bounded by write().
    const bool reading = !client.waiting && !client.ended && !client.closing && !client.later;
    client.source.setEvents((reading ? static_cast<std::uint32_t>(EPOLLIN) : 0u)
                            | (client.out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT)));
}

void LineServer::write(ClientId id, std::string_view text)
{
    Client* c = find(id);
    if (c == nullptr)
        return;
    if (!c->out.empty() && c->out.size() + text.size() > limits_.maxUnread) {
        if (handlers_.log)
            handlers_.log(name_ + ": closed " + c->peer + ", which left " + std::to_string(c->out.size())
                          + " bytes of answers unread");
        drop(id);
        return;
    }
    c->out.append(text);
    flush(*c);
}

void LineServer::broadcast(std::string_view text)
{
    std::vector<ClientId> ids;
    for (const auto& [id, client] : clients_) {
        if (!client->refused)
            ids.push_back(id);
    }
    for (const ClientId id : ids)
        write(id, text);
}

void LineServer::wait(ClientId id)
{
    if (Client* c = find(id)) {
        c->waiting = true;
        update(*c);
    }
}

void LineServer::finished(ClientId id)
{
    if (Client* c = find(id)) {
        c->waiting = false;
        takeLines(*c); // the lines that came meanwhile
    }
}

void LineServer::flush(Client& client)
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
    update(client);
}

void LineServer::drop(ClientId id)
{
    const auto found = clients_.find(id);
    if (found == clients_.end())
        return;
    found->second->source.reset();
    close(found->second->fd);
    clients_.erase(found);
    if (handlers_.gone)
        handlers_.gone(id);
}
