#ifndef MIBBET_TESTS_VIRTUAL_SERIAL_H
#define MIBBET_TESTS_VIRTUAL_SERIAL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>

// A serial target for tests: a pseudo-terminal pair. The code under test
// opens the slave by its path like any serial node; a thread on the master
// side records every byte with the time it arrived. The target keeps its
// own slave descriptor open, so the line settings can be read back after
// the sender has closed its descriptor.
class VirtualSerial {
public:
    using Clock = std::chrono::steady_clock;

    struct Chunk {
        Clock::time_point at;
        std::vector<std::uint8_t> bytes;
    };

    VirtualSerial();
    ~VirtualSerial();
    VirtualSerial(const VirtualSerial&) = delete;
    VirtualSerial& operator=(const VirtualSerial&) = delete;

    bool isOpen() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& path() const { return path_; }

    // Waits until at least count bytes arrived or the timeout ran out.
    bool waitForBytes(std::size_t count, std::chrono::milliseconds timeout);

    std::vector<std::uint8_t> bytes() const;
    std::vector<Chunk> chunks() const;
    void clear();

    // The settings the slave holds now.
    std::optional<termios> lineSettings() const;
    bool setLineSettings(const termios& tio);

private:
    void readLoop();

    int master_ = -1;
    int slave_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string path_;
    mutable std::mutex mutex_;
    std::vector<Chunk> chunks_;
    std::thread reader_;
};

#endif
