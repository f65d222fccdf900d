/*
 * Wraps systemd's sd-event so that callbacks are std::function objects and a registration lasts as
 * long as the Source that holds it. Each Source owns the sd-event source and a Callback on the
 * heap, whose address sd-event hands back on dispatch; moving a Source therefore leaves that
 * address valid. A dispatch goes through a small C function into guarded, which makes the call,
 * catches exceptions and frees a Callback whose Source went away meanwhile. The loop has to pass
 * ok before anything is added to it.
 */
#include "loop/event_loop.h"

#include <systemd/sd-event.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <cstring>
#include <ctime>

// One of the three functions is filled, by the EventLoop method that makes the source, and the C
// function registered with it calls that same one.
struct EventLoop::Source::Callback {
    std::function<void(std::uint32_t)> io;
    std::function<void()> plain;
    std::function<void(int)> signal;
    bool running = false;  // being called now
    bool orphaned = false; // its source went meanwhile: freed once the call returns
};

namespace {

void reportToStandardError(const std::string& what)
{
    std::fprintf(stderr, "unexpected error in the event loop: %s\n", what.c_str());
}

// One for the whole process, not one for each loop.
void (*report)(const std::string&) = reportToStandardError;

using Callback = EventLoop::Source::Callback;

// Calls what the source holds. No exception may cross into the loop's C
// code; and a callback may drop its own source (a client that leaves is
// forgotten by its own handler), so the callback outlives that drop until
// it has returned.
template <typename Call>
int guarded(void* data, Call&& call)
{
    auto* callback = static_cast<Callback*>(data);
    // Tells reset that the call is under way, so that it leaves the freeing to this function.
    callback->running = true;
    try {
        call(*callback);
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("an exception of unknown kind");
    }
    // From here on only the callback itself is used, as the Source, and the object that held it,
    // may be gone.
    callback->running = false;
    if (callback->orphaned)
        delete callback;
    // Zero even after an exception: sd-event switches off a source whose handler returns a
    // negative number.
    return 0;
}

int onIo(sd_event_source*, int, std::uint32_t revents, void* data)
{
    return guarded(data, [&](Callback& c) { c.io(revents); });
}

int onTime(sd_event_source*, std::uint64_t, void* data)
{
    return guarded(data, [](Callback& c) { c.plain(); });
}

int onDefer(sd_event_source*, void* data)
{
    return guarded(data, [](Callback& c) { c.plain(); });
}

int onSignalInfo(sd_event_source*, const signalfd_siginfo* info, void* data)
{
    return guarded(data, [&](Callback& c) { c.signal(static_cast<int>(info->ssi_signo)); });
}

} // namespace

void EventLoop::setReport(void (*reportWith)(const std::string&))
{
    // Null brings back the report to standard error.
    report = reportWith != nullptr ? reportWith : reportToStandardError;
}

EventLoop::Source::Source() = default;

EventLoop::Source::~Source()
{
    reset();
}

EventLoop::Source::Source(Source&& other) noexcept
    : source_(other.source_), callback_(std::move(other.callback_))
{
    // Unlike the unique_ptr, a raw pointer is not emptied by the move; left set, both Sources
    // would give up the same reference.
    other.source_ = nullptr;
}

EventLoop::Source& EventLoop::Source::operator=(Source&& other) noexcept
{
    // Moving onto itself would otherwise reset the source it is about to take. For two different
    // Sources, the old registration ends before the new one is taken over.
    if (this != &other) {
        reset();
        source_ = other.source_;
        callback_ = std::move(other.callback_);
        other.source_ = nullptr;
    }
    return *this;
}

void EventLoop::Source::reset()
{
    if (source_ != nullptr) {
        // Disabled first: a source still referenced by a dispatch in
        // progress is never called again.
        sd_event_source_set_enabled(source_, SD_EVENT_OFF);
        sd_event_source_unref(source_);
    }
    source_ = nullptr;
    // Deleting a std::function in the middle of its own call would destroy its captures under it.
    // Ownership passes to guarded instead, and the reset below then finds nothing. A second reset
    // does no harm.
    if (callback_ && callback_->running) {
        callback_->orphaned = true;
        static_cast<void>(callback_.release()); // freed by its call, once that returns
    }
    callback_.reset();
}

void EventLoop::Source::setEvents(std::uint32_t events)
{
    if (source_ != nullptr)
        sd_event_source_set_io_events(source_, events);
}

void EventLoop::Source::setEnabled(bool enabled)
{
    // On lasts until switched off, which suits a descriptor; a timer left on past its time would
    // fire again and again, hence the one-shot in restart and again.
    if (source_ != nullptr)
        sd_event_source_set_enabled(source_, enabled ? SD_EVENT_ON : SD_EVENT_OFF);
}

void EventLoop::Source::restart(std::chrono::microseconds after)
{
    if (source_ == nullptr)
        return;
    // A moment already past counts as now: -250 becomes 0, where the bare cast to unsigned would
    // make it an enormous delay.
    sd_event_source_set_time_relative(source_, static_cast<std::uint64_t>(std::max<std::int64_t>(after.count(), 0)));
    // A one-shot source is off once it has fired, so a new time alone would not bring it back.
    sd_event_source_set_enabled(source_, SD_EVENT_ONESHOT);
}

void EventLoop::Source::again()
{
    // Keeps the time as it was, so a timer that has fired is due again at once; restart is the one
    // that sets a new delay.
    if (source_ != nullptr)
        sd_event_source_set_enabled(source_, SD_EVENT_ONESHOT);
}

EventLoop::EventLoop()
{
    const int made = sd_event_new(&event_);
    if (made < 0) {
        // sd-event returns errors as negative errno values; the sign is turned for strerror, and
        // ok reports it later, as a constructor returns nothing.
        error_ = -made;
        event_ = nullptr;
    }
}

EventLoop::~EventLoop()
{
    if (event_ != nullptr)
        sd_event_unref(event_);
}

bool EventLoop::ok(std::string& error) const
{
    if (event_ != nullptr)
        return true;
    error = std::string("cannot make the event loop: ") + std::strerror(error_);
    return false;
}

EventLoop::Source EventLoop::watch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> callback)
{
    Source source;
    // Made before the registration, which needs its address. If that fails, the Source comes back
    // without an sd-event source, and its methods do nothing. The descriptor stays the caller's to
    // close, after the Source is reset.
    source.callback_ = std::make_unique<Source::Callback>();
    source.callback_->io = std::move(callback);
    if (sd_event_add_io(event_, &source.source_, fd, events, onIo, source.callback_.get()) < 0)
        source.source_ = nullptr;
    return source;
}

EventLoop::Source EventLoop::after(std::chrono::microseconds after, std::function<void()> callback)
{
    // Fires once; restart arms it again, even from its own callback.
    Source source;
    source.callback_ = std::make_unique<Source::Callback>();
    source.callback_->plain = std::move(callback);
    // To the microsecond: an accuracy of 0 would mean sd-event's default of
    // a quarter of a second, and a library's "run me now" would wait that
    // long.
    if (sd_event_add_time_relative(event_, &source.source_, CLOCK_MONOTONIC,
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(after.count(), 0)), 1, onTime,
                                   source.callback_.get())
        < 0)
        source.source_ = nullptr;
    return source;
}

EventLoop::Source EventLoop::onSignal(int signal, std::function<void(int)> callback)
{
    Source source;
    source.callback_ = std::make_unique<Source::Callback>();
    source.callback_->signal = std::move(callback);
    // sd-event takes signals through a signalfd, so the signal has to be blocked in the process
    // beforehand, as main does for SIGINT and SIGTERM.
    if (sd_event_add_signal(event_, &source.source_, signal, onSignalInfo, source.callback_.get()) < 0)
        source.source_ = nullptr;
    return source;
}

EventLoop::Source EventLoop::soon(std::function<void()> callback)
{
    Source source;
    source.callback_ = std::make_unique<Source::Callback>();
    source.callback_->plain = std::move(callback);
    // Runs on a later turn of the loop, never inside this call, so the caller can finish what it
    // is doing first.
    if (sd_event_add_defer(event_, &source.source_, onDefer, source.callback_.get()) < 0)
        source.source_ = nullptr;
    else
        sd_event_source_set_enabled(source.source_, SD_EVENT_ONESHOT);
    return source;
}

void EventLoop::sendWatchdogPings()
{
    // Has an effect only when the service manager asked for pings through the environment.
    sd_event_set_watchdog(event_, 1);
}

int EventLoop::run()
{
    // Gives back the code passed to exit, or a negative errno value if the loop itself failed.
    return sd_event_loop(event_);
}

void EventLoop::exit(int code)
{
    // Only asks for the end: the callback that calls this still runs to its own end before run
    // returns.
    sd_event_exit(event_, code);
}
