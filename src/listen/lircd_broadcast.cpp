/*
 * Serves a Unix socket from the event loop: clients connect, have their commands answered and get
 * a line for each frame sent. The map of clients, keyed by descriptor, is what the methods share;
 * accept adds to it and drop takes away. Since say may drop the very client it writes to, callers
 * look clients up again or work from a copy of the descriptors.
 */
#include "listen/lircd_broadcast.h"

#include "cmdline/unix_socket.h"
#include "lircd/lircd_words.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

LircdBroadcast::~LircdBroadcast()
{
    // The sources go before the descriptors they watch are closed. The path is set only once
    // listening worked, so a failed listen leaves whatever file is there alone.
    accepting_.reset();
    resume_.reset();
    while (!clients_.empty())
        drop(clients_.begin()->first);
    if (listening_ >= 0)
        close(listening_);
    if (!path_.empty())
        unlink(path_.c_str());
}

bool LircdBroadcast::listen(const std::string& path, std::string& error)
{
    listening_ = listenOnUnixSocket(path, error);
    if (listening_ < 0)
        return false;
    // accept takes connections until none is left; on a blocking socket that last accept4 would
    // hold up the whole loop.
    fcntl(listening_, F_SETFL, fcntl(listening_, F_GETFL) | O_NONBLOCK);
    path_ = path;
    accepting_ = loop_.watch(listening_, EPOLLIN, [this](std::uint32_t) { accept(); });
    // Made now: out of descriptors, a timer could not be made.
    resume_ = loop_.after(std::chrono::seconds(1), [this] { accepting_.setEnabled(true); });
    // Off until accept runs out of descriptors and restarts it.
    resume_.setEnabled(false);
    return true;
}

void LircdBroadcast::accept()
{
    for (;;) {
        const int fd = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Accepting again at once would find no descriptor either.
                accepting_.setEnabled(false);
                resume_.restart(std::chrono::seconds(1));
            }
            return;
        }
        // One client too many is accepted and closed: left in the queue, it would keep the socket
        // readable and wake the loop without end.
        if (clients_.size() >= kMaxClients) {
            close(fd);
            continue;
        }
        Client& client = clients_[fd];
        client.fd = fd;
        client.source = loop_.watch(fd, EPOLLIN | EPOLLRDHUP, [this, fd](std::uint32_t) { readFrom(fd); });
    }
}

void LircdBroadcast::readFrom(int fd)
{
    char buffer[1024];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return drop(fd);
        Client& client = clients_.at(fd);
        client.in.append(buffer, static_cast<std::size_t>(n));
        // Limits what an unfinished line may pile up. A long buffer with a newline in it goes on,
        // as it may be several short commands.
        if (client.in.size() > kMaxLircLine && client.in.find('\n') == std::string::npos)
            return drop(fd);
    }
    for (;;) {
        // Looked up anew for each line, since answering the one before may have dropped the
        // client.
        const auto found = clients_.find(fd);
        if (found == clients_.end())
            return;
        std::string& in = found->second.in;
        const std::size_t end = in.find('\n');
        if (end == std::string::npos)
            return;
        const std::string line = in.substr(0, end);
        in.erase(0, end + 1);
        if (lircLineLooksLikeHttp(line))
            return drop(fd);
        // Only the words are read without the carriage return; the reply is built from the line as
        // it came.
        std::string command = line;
        if (!command.empty() && command.back() == '\r')
            command.pop_back();
        const std::vector<std::string> words = lircWords(command);
        std::optional<LircAnswer> answer = lircAnswerWithoutSending(words, MIBBET_VERSION);
        if (!answer)
            answer = lircError("hardware does not support sending");
        if (!say(fd, lircReply(line, answer->ok, answer->data)))
            return;
    }
}

bool LircdBroadcast::say(int fd, const std::string& text)
{
    // A partial send counts as failure: with no queue for the rest, the next line would run into
    // the cut one. After false the client is gone and must not be touched.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(text.size()))
        return true;
    drop(fd);
    return false;
}

void LircdBroadcast::drop(int fd)
{
    const auto found = clients_.find(fd);
    if (found == clients_.end())
        return;
    // Unwatched before the close, because the next accept may be given the same descriptor number.
    found->second.source.reset();
    close(fd);
    clients_.erase(found);
}

void LircdBroadcast::send(int code, int repeat)
{
    const std::string line = lircEventLine(code, repeat) + "\n";
    // Copied first: say may erase from the map, which would break a loop running over it.
    std::vector<int> fds;
    for (const auto& [fd, client] : clients_)
        fds.push_back(fd);
    for (const int fd : fds)
        say(fd, line);
}
