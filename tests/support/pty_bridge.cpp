/*
 * Joins two pseudo-terminals by copying bytes from the master of one to the master of the other.
 * Programs open the slave paths as if they were serial ports, and what is written to the sending
 * path can be read at the listening path. A thread does the copying until the destructor writes to
 * a pipe that it also watches. The relay is one way: nothing written at the listening path is
 * carried back.
 */
#include "pty_bridge.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A pseudo-terminal in raw mode, its slave held open so that the line
// stays up and its settings stay raw between the programs that open it.
bool openRaw(int& master, int& slave, std::string& path)
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return false;
    // ptsname returns a static buffer that the next call overwrites, so the name is copied at
    // once.
    path = ptsname(master);
    slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return false;
    termios raw{};
    // Turns off echo, line buffering and newline translation, so that binary bytes pass unchanged.
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    return tcsetattr(slave, TCSANOW, &raw) == 0;
}

// Repeats after short writes and interruptions, so true means that every byte was handed over.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

PtyBridge::PtyBridge()
{
    if (!openRaw(sendingMaster_, sendingSlave_, sendingPath_) || !openRaw(listeningMaster_, listeningSlave_, listeningPath_)
        || pipe2(stopPipe_, O_CLOEXEC) != 0) {
        sendingMaster_ = listeningMaster_ = -1;
        return;
    }
    // Started last, since relay() uses the descriptors opened above.
    thread_ = std::thread([this] { relay(); });
}

PtyBridge::~PtyBridge()
{
    // No thread exists when opening failed.
    if (thread_.joinable()) {
        const char stop = 0;
        (void)!write(stopPipe_[1], &stop, 1);
        thread_.join();
    }
    // Closed after the join, so the relay never polls a descriptor that is gone.
    for (const int fd : {sendingMaster_, sendingSlave_, listeningMaster_, listeningSlave_, stopPipe_[0], stopPipe_[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

bool PtyBridge::inject(const std::vector<std::uint8_t>& bytes)
{
    // Writes where relay() writes too, so the listener cannot tell these bytes from sent ones.
    return writeAll(listeningMaster_, bytes.data(), bytes.size());
}

void PtyBridge::relay()
{
    for (;;) {
        pollfd fds[2] = {{sendingMaster_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // Waits without a time limit; a byte in the stop pipe is what ends an idle relay. After an
        // interruption revents is still 0 and the loop polls again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & POLLIN) {
            std::uint8_t buffer[512];
            const ssize_t n = read(sendingMaster_, buffer, sizeof buffer);
            if (n > 0)
                writeAll(listeningMaster_, buffer, static_cast<std::size_t>(n));
        }
    }
}
