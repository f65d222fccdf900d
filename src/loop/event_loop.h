#ifndef MIBBET_LOOP_EVENT_LOOP_H
#define MIBBET_LOOP_EVENT_LOOP_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct sd_event;
struct sd_event_source;

// One loop owns a program's descriptors, signals and timers, on the thread
// that runs it (sd-event). Each source is a handle: it stands until the
// handle goes, and a callback never outlives it. An exception out of a
// callback ends that callback only, and is said through the program's
// report (standard error unless set).
class EventLoop {
public:
    using Clock = std::chrono::steady_clock;

    // A source of events; dropping it (or reset()) removes it.
    class Source {
    public:
        Source();
        ~Source();
        Source(Source&& other) noexcept;
        Source& operator=(Source&& other) noexcept;
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;

        explicit operator bool() const { return source_ != nullptr; }
        void reset();
        // For a descriptor: the events to wait for (EPOLLIN, EPOLLOUT ...).
        void setEvents(std::uint32_t events);
        void setEnabled(bool enabled);
        // For a timer: fires once, after, from now (again after each call).
        void restart(std::chrono::microseconds after);
        // For soon(): once more, when the loop is next idle.
        void again();

        struct Callback; // what the loop calls

    private:
        friend class EventLoop;
        sd_event_source* source_ = nullptr;
        std::unique_ptr<Callback> callback_;
    };

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // False, with the reason, when the loop could not be made.
    bool ok(std::string& error) const;

    // Events on fd; the callback gets the events that came.
    Source watch(int fd, std::uint32_t events, std::function<void(std::uint32_t revents)> callback);
    // Once, after the time given; restart() arms it again.
    Source after(std::chrono::microseconds after, std::function<void()> callback);
    // A signal, which must be blocked in every thread (signalfd).
    Source onSignal(int signal, std::function<void(int signal)> callback);
    // The callback when the loop has nothing else to do this round.
    Source soon(std::function<void()> callback);

    // WATCHDOG=1 to the service manager at half its interval, while the
    // loop runs; nothing when no watchdog is asked for.
    void sendWatchdogPings();

    // How the program says that a callback ended with an exception.
    static void setReport(void (*report)(const std::string& what));

    // Runs until exit(); the code given to it.
    int run();
    void exit(int code);

private:
    sd_event* event_ = nullptr;
    int error_ = 0;
};

#endif
