#include "hostile_targets.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

UnreadTerminal::UnreadTerminal()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        return;
    path_ = ptsname(master_);
    // Fill the line's buffer from a slave of our own, as a sender before us
    // would have; raw, so that the kernel keeps every byte.
    // It stays open: the last close of a slave drops what is buffered.
    slave_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        close(master_);
        master_ = -1;
        return;
    }
    termios raw{};
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    // The kernel moves buffered bytes on to the reading side's buffer in the
    // background, which frees room again: fill until a pause frees none.
    const std::vector<char> block(4096, 0);
    for (int idleRounds = 0; idleRounds < 3;) {
        bool took = false;
        while (write(slave_, block.data(), block.size()) > 0 || errno == EINTR)
            took = true;
        idleRounds = took ? 0 : idleRounds + 1;
        usleep(20000);
    }
}

UnreadTerminal::~UnreadTerminal()
{
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
}

LeavingReader::LeavingReader(const std::string& path, std::size_t count)
{
    if (mkfifo(path.c_str(), 0600) != 0)
        return;
    // Open for reading first, so that the writer's open finds a reader.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return;
    thread_ = std::thread([this, count] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buffer[64];
        while (taken_.size() < count && std::chrono::steady_clock::now() < giveUp) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const std::size_t want = std::min(sizeof buffer, count - taken_.size());
            const ssize_t n = read(fd_, buffer, want);
            if (n > 0)
                taken_.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd_);
    });
}

LeavingReader::~LeavingReader()
{
    if (thread_.joinable())
        thread_.join();
    else if (fd_ >= 0)
        close(fd_);
}

std::string LeavingReader::join()
{
    if (thread_.joinable())
        thread_.join();
    return taken_;
}

SlowReader::SlowReader(const std::string& path, std::chrono::milliseconds period, std::chrono::milliseconds offset)
{
    const auto start = std::chrono::steady_clock::now();
    if (mkfifo(path.c_str(), 0600) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
        return;
    read_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    write_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (!isOpen() || fcntl(write_, F_SETPIPE_SZ, 4096) < 0)
        return;
    fill();
    thread_ = std::thread([this, start, period, offset] {
        pollfd stop{stop_[0], POLLIN, 0};
        for (auto next = start + period + offset;; next += period) {
            // The buffer full until the next drain, then room for what waits.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            if (poll(&stop, 1, static_cast<int>(std::max<long long>(left.count(), 0))) != 0)
                return;
            drain();
            // The sender's frame goes in before the buffer is filled again,
            // so that every frame waits once and none for ever.
            pollfd data[2] = {{read_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(data, 2, 10000) <= 0 || (data[1].revents & POLLIN) != 0)
                return;
            fill();
        }
    });
}

void SlowReader::fill() const
{
    static const char filler[1024] = {};
    for (const std::size_t chunk : {sizeof filler, std::size_t{64}, std::size_t{1}}) {
        while (write(write_, filler, chunk) > 0) {
        }
    }
}

void SlowReader::drain() const
{
    char buffer[4096];
    while (read(read_, buffer, sizeof buffer) > 0) {
    }
}

SlowReader::~SlowReader()
{
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!write(stop_[1], &stop, 1);
        thread_.join();
    }
    for (const int fd : {read_, write_, stop_[0], stop_[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

HeldLock::HeldLock(const std::string& path)
{
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

HeldLock::~HeldLock()
{
    release();
}

void HeldLock::release()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}
