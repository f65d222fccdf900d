#include "serve/lircd_server.h"

#include "cmdline/unix_socket.h"
#include "ir/failure_text.h"
#include "serve/lircd_protocol.h"
#include "serve/log.h"

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A command COUNT times, or a routine COUNT times, as one job of the queue,
// so that nothing from another client comes between the repeats.
std::shared_ptr<const Routine> repeated(const LircRequest& request, const RoutineLibrary& routines)
{
    auto job = std::make_shared<Routine>();
    if (request.routine.empty()) {
        job->name = "code" + std::to_string(request.code);
        job->steps.push_back(RoutineStep{RoutineStep::Kind::Send, request.code, request.count, std::nullopt, {}});
        return job;
    }
    const std::shared_ptr<const Routine> routine = routines.find(request.routine);
    if (!routine)
        return nullptr;
    job->name = routine->name;
    for (int i = 0; i < request.count; ++i)
        job->steps.insert(job->steps.end(), routine->steps.begin(), routine->steps.end());
    return job;
}

} // namespace

LircdServer::LircdServer(SendQueue& queue, const RoutineLibrary& routines, int delayMs, std::string version)
    : queue_(queue), routines_(routines), delayMs_(delayMs), version_(std::move(version))
{
    if (pipe2(stopPipe_, O_CLOEXEC) != 0)
        stopPipe_[0] = stopPipe_[1] = -1;
}

LircdServer::~LircdServer()
{
    stop();
    for (const int fd : stopPipe_) {
        if (fd >= 0)
            close(fd);
    }
}

bool LircdServer::listenUnix(const std::string& path, std::string& error)
{
    const int fd = listenOnUnixSocket(path, error);
    if (fd < 0)
        return false;
    unixPath_ = path;
    listening_.push_back(fd);
    acceptors_.emplace_back([this, fd] { acceptOn(fd); });
    return true;
}

bool LircdServer::listenTcp(const sockaddr_storage& address, std::string& error)
{
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const socklen_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0) {
        error = irErrorText(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    listening_.push_back(fd);
    acceptors_.emplace_back([this, fd] { acceptOn(fd); });
    return true;
}

void LircdServer::stop()
{
    if (stopping_.exchange(true))
        return;
    if (stopPipe_[1] >= 0)
        (void)!write(stopPipe_[1], "x", 1);
    for (std::thread& acceptor : acceptors_)
        acceptor.join();
    {
        // Each session ends once its socket is shut down (after the answer
        // it may be waiting for); bounded, as every wait is.
        std::unique_lock<std::mutex> lock(mutex_);
        for (const int client : clients_)
            shutdown(client, SHUT_RDWR);
        idle_.wait_for(lock, std::chrono::seconds(30), [this] { return clients_.empty(); });
    }
    for (const int fd : listening_)
        close(fd);
    if (!unixPath_.empty())
        unlink(unixPath_.c_str());
}

void LircdServer::acceptOn(int listening)
{
    for (int client; (client = acceptClient(listening, stopPipe_[0], SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (static_cast<int>(clients_.size()) >= kMaxClients || stopping_) {
            close(client);
            continue;
        }
        clients_.insert(client);
        std::thread([this, client] { serve(client); }).detach();
    }
}

void LircdServer::serve(int client)
{
    std::string pending;
    char buffer[1024];
    for (;;) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        bool dropped = false;
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.size() > kMaxLircLine || !writeAll(client, answer(line))) {
                dropped = true;
                break;
            }
        }
        // A client that sends without newlines is dropped once its line is
        // too long to be one.
        if (dropped || pending.size() > kMaxLircLine)
            break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(client);
    close(client);
    idle_.notify_all();
}

std::string LircdServer::answer(const std::string& line)
{
    const std::shared_ptr<const RoutineBook> book = routines_.book();
    const LircRequest request = understandLircLine(line, *book, version_);
    if (request.kind == LircRequest::Kind::Answer)
        return lircReply(line, request.ok, request.data);
    const std::shared_ptr<const Routine> job = repeated(request, routines_);
    if (!job)
        return lircReply(line, false, {"unknown command: \"" + irPrintable(request.routine) + "\""});
    std::optional<std::future<SendOutcome>> accepted = queue_.submitRoutine(job, delayMs_);
    if (!accepted)
        return lircReply(line, false, {queue_.isShuttingDown() ? "the server is shutting down" : "too many commands are waiting"});
    const SendOutcome outcome = accepted->get();
    switch (outcome.kind) {
    case SendOutcome::Kind::Sent:
        return lircReply(line, true, {});
    case SendOutcome::Kind::Failed:
        return lircReply(line, false, {irFailureText(queue_.device(), outcome.result)});
    case SendOutcome::Kind::Stopped:
        return lircReply(line, false, {"stopped after " + std::to_string(outcome.routine.stepsDone) + " of "
                                       + std::to_string(outcome.routine.steps) + " steps"});
    case SendOutcome::Kind::ShutDown:
        break;
    }
    return lircReply(line, false, {"the server is shutting down"});
}
