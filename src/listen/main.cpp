// mibbet-listen: reports the infrared command frames received on a line.

#include "cmdline/messages.h"
#include "cmdline/program.h"
#include "ir/device_io.h"
#include "ir/failure_text.h"
#include "listen/frame_listener.h"
#include "listen/heard_text.h"
#include "listen/lircd_broadcast.h"
#include "listen/listen_arguments.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

// Ctrl-C and SIGTERM end the listening cleanly: poll() returns early and
// the loop prints what it has.
void catchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

class Listening {
public:
    Listening(const ListenRequest& request, LircdBroadcast* broadcast) : request_(request), broadcast_(broadcast) {}

    // Reads fd until a stop condition; the exit status.
    int run(int fd);

private:
    using Steady = FrameListener::Steady;

    void print(const HeardTransmission& heard)
    {
        const std::string line = (request_.json ? heardJson(heard) : heardText(heard)) + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout); // a pipe sees each line at once
        if (broadcast_ != nullptr)
            broadcast_->send(heard.code);
        ++printed_;
        lastHeard_ = Steady::now();
    }
    void printLine(const std::string& text)
    {
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    // What is still open when listening stops: the transmission under way,
    // then the noise after it.
    void printRest()
    {
        if (const std::optional<HeardTransmission> last = listener_.finish(); last && !countReached())
            print(*last);
        if (const std::size_t noise = listener_.takeNoise())
            printLine(request_.json ? noiseJson(noise) : noiseText(noise));
    }
    void printAll(const std::vector<HeardTransmission>& all)
    {
        for (const HeardTransmission& heard : all) {
            if (!countReached())
                print(heard);
        }
    }
    bool countReached() const { return request_.count && printed_ >= *request_.count; }
    int pollTimeout(Steady::time_point now) const;

    const ListenRequest& request_;
    LircdBroadcast* broadcast_;
    FrameListener listener_;
    int printed_ = 0;
    Steady::time_point lastHeard_ = Steady::now();
};

int Listening::pollTimeout(Steady::time_point now) const
{
    std::optional<Steady::time_point> wake = listener_.nextDeadline();
    if (request_.timeoutSeconds) {
        const Steady::time_point giveUp = lastHeard_ + std::chrono::seconds(*request_.timeoutSeconds);
        wake = wake ? std::min(*wake, giveUp) : giveUp;
    }
    if (!wake)
        return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

int Listening::run(int fd)
{
    // Only a terminal hangs up; a plain file or a FIFO may still grow. A
    // terminal that hung up already answers EIO rather than "not a
    // terminal": it is a terminal all the same, and its hang-up is reported.
    const bool terminal = isatty(fd) == 1 || errno == EIO;
    bool endOfData = false;
    while (!stopRequested && !countReached()) {
        const Steady::time_point now = Steady::now();
        // Counted from the last whole frame: noise alone (a lone lead
        // symbol now and then, as ambient light gives a receiver) keeps
        // nobody listening for ever.
        if (request_.timeoutSeconds && now - lastHeard_ >= std::chrono::seconds(*request_.timeoutSeconds))
            break;
        pollfd p{fd, POLLIN, 0};
        // At the end of a plain file or an unwritten FIFO nothing more comes
        // for now; wait without spinning.
        const int timeout = endOfData ? std::min(pollTimeout(now) < 0 ? 100 : pollTimeout(now), 100) : pollTimeout(now);
        const int ready = poll(endOfData ? nullptr : &p, endOfData ? 0 : 1, timeout);
        if (ready < 0 && errno != EINTR) {
            printMessage(std::string("poll: ") + irErrorText(errno));
            return kExitFailed;
        }
        const bool hungUp = terminal && !endOfData && ready > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
        if (ready > 0 || endOfData) {
            std::uint8_t buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                endOfData = false;
                const std::size_t before = listener_.framesHeard();
                printAll(listener_.feed(buffer, static_cast<std::size_t>(n), Steady::now(),
                                        FrameListener::Wall::now()));
                if (listener_.framesHeard() != before)
                    lastHeard_ = Steady::now();
            } else if (terminal && (hungUp || (n < 0 && errno == EIO))) {
                printRest();
                printMessage(irPrintable(request_.device) + ": the line hung up");
                return kExitFailed;
            } else if (n == 0 && !terminal) {
                endOfData = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                const int error = errno;
                printRest();
                printMessage(irPrintable(request_.device) + ": read failed: " + irErrorText(error));
                return kExitFailed;
            }
            // A terminal read of nothing while the line is up: another
            // reader of the same line took the bytes first.
        }
        printAll(listener_.idle(Steady::now()));
    }
    printRest();
    if (stopRequested || countReached())
        return 0;
    if (printed_ > 0)
        return 0;
    printMessage(irPrintable(request_.device) + ": no transmission heard in " + std::to_string(*request_.timeoutSeconds)
                 + " s");
    return kExitFailed;
}

} // namespace

int main(int argc, char* argv[])
{
    startProgram("mibbet-listen");
    const ParsedListenArguments parsed = parseListenArguments(argc, argv);
    if (!parsed.request)
        return usageFailure(parsed.error);
    const ListenRequest& request = *parsed.request;
    if (request.action == ListenRequest::Action::Help)
        return printText(listenHelpText());
    if (request.action == ListenRequest::Action::Version)
        return printText(versionLine());

    catchStopSignals();
    int fd = -1;
    if (const int error = irOpenDeviceForReading(request.device.c_str(), fd)) {
        printMessage(irReadFailureText(request.device, error));
        return kExitFailed;
    }
    irApplyLineSettings(fd);
    // Bytes left in the input buffer from before are no transmission of
    // now: an old half frame would be reported with a wrong time.
    tcflush(fd, TCIFLUSH);
    std::unique_ptr<LircdBroadcast> broadcast;
    if (request.lircdSocket) {
        broadcast = std::make_unique<LircdBroadcast>();
        std::string error;
        if (!broadcast->listen(*request.lircdSocket, error)) {
            printMessage(error);
            close(fd);
            return kExitFailed;
        }
    }
    Listening listening(request, broadcast.get());
    const int status = listening.run(fd);
    close(fd);
    return finishStandardOutput() ? status : kExitFailed;
}
