#ifndef MIBBET_TESTS_HOSTILE_TARGETS_H
#define MIBBET_TESTS_HOSTILE_TARGETS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

// Targets that misbehave, for the failures a person must never meet as a
// hang or a crash.

// A pseudo-terminal whose other end is never read, its buffer already
// full: the next write to the slave cannot go anywhere.
class UnreadTerminal {
public:
    UnreadTerminal();
    ~UnreadTerminal();
    UnreadTerminal(const UnreadTerminal&) = delete;
    UnreadTerminal& operator=(const UnreadTerminal&) = delete;

    bool isOpen() const { return master_ >= 0; }
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A FIFO at path whose reader takes count bytes and then goes away.
class LeavingReader {
public:
    LeavingReader(const std::string& path, std::size_t count);
    ~LeavingReader();
    LeavingReader(const LeavingReader&) = delete;
    LeavingReader& operator=(const LeavingReader&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // Waits until the reader has left; the bytes it took.
    std::string join();

private:
    int fd_ = -1;
    std::string taken_;
    std::thread thread_;
};

// A FIFO at path that drains slowly but steadily: its one-page buffer is
// kept full, and all of it is read at period + offset, 2 x period + offset...
// from its construction. A sender started then with the period as its delay
// finds it full at each frame and waits about offset for room, every time;
// the waits add up to far longer than one frame may take. What it reads is
// thrown away.
class SlowReader {
public:
    SlowReader(const std::string& path, std::chrono::milliseconds period, std::chrono::milliseconds offset);
    ~SlowReader();
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    bool isOpen() const { return read_ >= 0 && write_ >= 0; }

private:
    void fill() const;
    void drain() const;

    int read_ = -1;
    int write_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Holds an exclusive flock on path until released or destroyed, as another
// sender would.
class HeldLock {
public:
    explicit HeldLock(const std::string& path);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    bool isHeld() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

#endif
