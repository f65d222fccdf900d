#include "listen/lircd_broadcast.h"

#include "cmdline/unix_socket.h"
#include "ir/commands.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

std::string lircdEventLine(int code)
{
    const std::string_view name = irCommandName(code);
    char line[96];
    // 00: a whole transmission, no repeats of a held key.
    std::snprintf(line, sizeof line, "%016llx 00 %s mibbet", static_cast<long long>(code),
                  name.empty() ? ("code" + std::to_string(code)).c_str() : std::string(name).c_str());
    return line;
}

LircdBroadcast::~LircdBroadcast()
{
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
    fcntl(listening_, F_SETFL, fcntl(listening_, F_GETFL) | O_NONBLOCK);
    path_ = path;
    accepting_ = loop_.watch(listening_, EPOLLIN, [this](std::uint32_t) { accept(); });
    // Made now: out of descriptors, a timer could not be made.
    resume_ = loop_.after(std::chrono::seconds(1), [this] { accepting_.setEnabled(true); });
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
        if (clients_.size() >= kMaxClients) {
            close(fd);
            continue;
        }
        Client& client = clients_[fd];
        client.fd = fd;
        // Nothing is read from a client of the broadcast; its hang-up or its
        // end is all that is waited for.
        client.source = loop_.watch(fd, EPOLLIN | EPOLLRDHUP, [this, fd](std::uint32_t revents) {
            char ignored[256];
            const ssize_t n = recv(fd, ignored, sizeof ignored, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (revents & (EPOLLHUP | EPOLLERR)) != 0)
                drop(fd);
        });
    }
}

void LircdBroadcast::drop(int fd)
{
    const auto found = clients_.find(fd);
    if (found == clients_.end())
        return;
    found->second.source.reset();
    close(fd);
    clients_.erase(found);
}

void LircdBroadcast::send(int code)
{
    const std::string line = lircdEventLine(code) + "\n";
    for (auto it = clients_.begin(); it != clients_.end();) {
        const int fd = it->first;
        ++it;
        const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n != static_cast<ssize_t>(line.size()))
            drop(fd);
    }
}
