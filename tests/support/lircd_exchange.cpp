/*
 * Sends a request on a socket the caller owns and gathers the answer until its END line, a close
 * or the time limit.
 */
#include "lircd_exchange.h"

#include <poll.h>
#include <sys/socket.h>

std::string lircdExchange(int fd, const std::string& bytes, std::chrono::milliseconds limit)
{
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    // Searches the whole answer, so an END line split across two reads is still found.
    while (answer.find("END\n") == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms, so the limit is overrun by about one slice at most.
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return answer + "<closed>";
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}
