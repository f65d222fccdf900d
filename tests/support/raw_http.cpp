/*
 * Talks to a local HTTP server over a plain socket, leaving the wording of requests to the test.
 * send() writes bytes as given, and readAnswer() cuts one answer at a time from what arrives,
 * keeping any surplus in pending_ for the next call. This is what allows several requests on one
 * connection. If connecting failed, fd_ is -1 and isOpen() is false, which a test should check
 * first.
 */
#include "raw_http.h"

#include <cerrno>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in loopback(const std::string& address, int port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    return in;
}

} // namespace

RawConnection::RawConnection(int port, const std::string& from)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // Port 0 leaves the choice of source port to the kernel.
    const sockaddr_in source = loopback(from, 0);
    const sockaddr_in target = loopback("127.0.0.1", port);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0
        || connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection()
{
    if (fd_ >= 0)
        close(fd_);
}

bool RawConnection::send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
        // into an error return instead of a SIGPIPE that would end the test.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string RawConnection::readAnswer(std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looks at pending_ before reading, since the last read may already have brought this
        // answer in full.
        const std::size_t headEnd = pending_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::size_t length = 0;
            // Searches the head alone, so the same words in a body do not count. Without the field
            // the length stays 0 and the answer ends with its head.
            const std::size_t field = pending_.substr(0, headEnd).find("Content-Length: ");
            if (field != std::string::npos)
                length = std::strtoul(pending_.c_str() + field + 16, nullptr, 10);
            // With the blank line found at 40 and a length of 5, the answer is whole at 40 + 4 + 5
            // = 49 bytes; a 50th stays for the next call.
            if (pending_.size() >= headEnd + 4 + length) {
                std::string answer = pending_.substr(0, headEnd + 4 + length);
                pending_.erase(0, answer.size());
                return answer;
            }
        }
        // Worked out anew each round, so a server that sends byte by byte cannot stretch the
        // limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {};
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads and drops whatever still arrives, because the end of the stream shows only after the data
// before it. Those bytes do not reach pending_, so call this after the last readAnswer().
bool RawConnection::closedByServer(std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true; // end of stream, or reset
    }
}

// In "HTTP/1.1 404 Not Found" the code starts at index 9, and 12 characters are the least that
// hold all three digits.
int statusOf(const std::string& answer)
{
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12)
        return 0;
    return std::atoi(answer.c_str() + 9);
}
