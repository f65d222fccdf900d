#include "listen/lircd_broadcast.h"

#include "cmdline/unix_socket.h"
#include "ir/commands.h"

#include <cerrno>
#include <cstdio>

#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMaxClients = 32;

} // namespace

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
    if (acceptor_.joinable()) {
        (void)!write(stopPipe_[1], "x", 1);
        acceptor_.join();
    }
    for (const int client : clients_)
        close(client);
    for (const int fd : {listening_, stopPipe_[0], stopPipe_[1]}) {
        if (fd >= 0)
            close(fd);
    }
    if (!path_.empty())
        unlink(path_.c_str());
}

bool LircdBroadcast::listen(const std::string& path, std::string& error)
{
    listening_ = listenOnUnixSocket(path, error);
    if (listening_ < 0)
        return false;
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
        error = "pipe: failed";
        return false;
    }
    path_ = path;
    acceptor_ = std::thread([this] { acceptClients(); });
    return true;
}

void LircdBroadcast::acceptClients()
{
    // Ctrl-C and SIGTERM belong to the listening thread, whose poll they
    // must wake.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (int client; (client = acceptClient(listening_, stopPipe_[0], SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (clients_.size() >= kMaxClients)
            close(client);
        else
            clients_.insert(client);
    }
}

void LircdBroadcast::send(int code)
{
    const std::string line = lircdEventLine(code) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        const ssize_t n = ::send(*it, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(line.size())) {
            ++it;
        } else {
            close(*it);
            it = clients_.erase(it);
        }
    }
}
