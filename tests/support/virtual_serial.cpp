/*
 * Records what a sender writes to a pseudo-terminal. The constructor opens both ends and starts a
 * thread that polls the master and appends each read, with its time, to a list guarded by a mutex.
 * The query methods copy from that list under the same lock, and the destructor stops the thread
 * through a pipe.
 */
#include "virtual_serial.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

VirtualSerial::VirtualSerial()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        return;
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
        close(master_);
        master_ = -1;
        return;
    }
    path_ = ptsname(master_);
    // Holding this end open keeps the master from reporting a hangup when a sender closes its own
    // descriptor, which would make the poll loop spin.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        return;
    reader_ = std::thread([this] { readLoop(); });
}

VirtualSerial::~VirtualSerial()
{
    // No thread was started if setup failed. Otherwise it must be joined before the descriptors it
    // polls are closed.
    if (reader_.joinable()) {
        const char stop = 0;
        (void)!write(stopPipe_[1], &stop, 1);
        reader_.join();
    }
    for (const int fd : {slave_, master_, stopPipe_[0], stopPipe_[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

void VirtualSerial::readLoop()
{
    for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop is checked first, so bytes still unread at that point are dropped.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        std::uint8_t buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        // Taken before locking, so waiting for the mutex does not shift the arrival time.
        const Clock::time_point now = Clock::now();
        if (n <= 0)
            continue;
        std::lock_guard lock(mutex_);
        chunks_.push_back(Chunk{now, std::vector<std::uint8_t>(buffer, buffer + n)});
    }
}

bool VirtualSerial::waitForBytes(std::size_t count, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // The count is tested before the deadline, so a zero timeout still checks once.
        if (bytes().size() >= count)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<std::uint8_t> VirtualSerial::bytes() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> all;
    for (const Chunk& chunk : chunks_)
        all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
    return all;
}

std::vector<VirtualSerial::Chunk> VirtualSerial::chunks() const
{
    std::lock_guard lock(mutex_);
    return chunks_;
}

void VirtualSerial::clear()
{
    std::lock_guard lock(mutex_);
    chunks_.clear();
}

std::optional<termios> VirtualSerial::lineSettings() const
{
    termios tio;
    if (slave_ < 0 || tcgetattr(slave_, &tio) != 0)
        return std::nullopt;
    return tio;
}

bool VirtualSerial::setLineSettings(const termios& tio)
{
    return slave_ >= 0 && tcsetattr(slave_, TCSANOW, &tio) == 0;
}
