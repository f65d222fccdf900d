// mibbet-listen: reports the infrared command frames received on a line.

#include "cmdline/messages.h"
#include "cmdline/program.h"
#include "ir/device_io.h"
#include "ir/failure_text.h"
#include "cmdline/secret_file.h"
#include "listen/frame_listener.h"
#include "listen/heard_publisher.h"
#include "listen/heard_text.h"
#include "listen/lircd_broadcast.h"
#include "listen/listen_arguments.h"
#include "loop/event_loop.h"
#include "text/printable.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <sys/epoll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A terminal that hung up already answers EIO rather than "not a terminal":
// it is a terminal all the same, and its hang-up is reported.
bool isTerminal(int fd)
{
    return isatty(fd) == 1 || errno == EIO;
}

// How often a line that is no terminal (a plain file, a FIFO without a
// writer) is read again once it had nothing more: it may still grow.
constexpr std::chrono::milliseconds kEndOfDataPoll{100};

// One loop for the line, the broadcast's clients, the timers and the
// signals: a Ctrl-C is a loop event like any other, never lost between a
// check and a wait.
class Listening {
public:
    using Steady = FrameListener::Steady;

    Listening(EventLoop& loop, const ListenRequest& request, int fd, LircdBroadcast* broadcast, HeardPublisher* publisher)
        : loop_(loop), request_(request), fd_(fd), broadcast_(broadcast), publisher_(publisher)
    {
    }

    // Listens until a stop condition; the exit status.
    int run();
    // Standard output's reader left: there is nothing more to flush.
    bool readerLeft() const { return readerLeft_; }

private:
    void print(const HeardTransmission& heard)
    {
        if (!printLine(request_.json ? heardJson(heard) : heardText(heard)))
            return;
        if (publisher_ != nullptr)
            publisher_->heard(heard);
        ++printed_;
    }
    // False once standard output is gone: a reader that left (head -n 1)
    // ends the listener with 0, as it ends any filter; another failure
    // (a full disk) is said, with 1.
    bool printLine(const std::string& text)
    {
        if (outputGone_)
            return false;
        errno = 0;
        // A pipe sees each line at once.
        if (std::fputs((text + "\n").c_str(), stdout) >= 0 && std::fflush(stdout) == 0)
            return true;
        outputLost(errno);
        return false;
    }
    void outputLost(int error)
    {
        outputGone_ = true;
        readerLeft_ = error == EPIPE;
        if (error != EPIPE)
            printMessage(std::string("standard output: ") + errnoText(error != 0 ? error : EIO));
        end(error == EPIPE ? 0 : kExitFailed);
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
        // Frame by frame to the broadcast, as each came.
        for (const HeardFrame& frame : listener_.takeFrames()) {
            if (broadcast_ != nullptr)
                broadcast_->send(frame.code, frame.repeat);
        }
        for (const HeardTransmission& heard : all) {
            if (!countReached())
                print(heard);
        }
        if (countReached())
            end(0);
    }
    bool countReached() const { return request_.count && printed_ >= *request_.count; }
    void readLine(std::uint32_t revents);
    void pollAtEndOfData();
    // The next moment something is due: a gap that ends a transmission,
    // or the timeout.
    void setTimer();
    void due();
    void end(int status);

    EventLoop& loop_;
    const ListenRequest& request_;
    const int fd_;
    LircdBroadcast* broadcast_;
    HeardPublisher* publisher_;
    FrameListener listener_;
    bool terminal_ = false;
    bool outputGone_ = false;
    bool readerLeft_ = false;
    int printed_ = 0;
    int status_ = 0;
    bool ended_ = false;
    Steady::time_point lastFrame_ = Steady::now();
    EventLoop::Source line_;
    EventLoop::Source endOfData_;
    EventLoop::Source timer_;
    EventLoop::Source onInt_;
    EventLoop::Source onTerm_;
    EventLoop::Source output_;
};

int Listening::run()
{
    // Only a terminal hangs up; a plain file or a FIFO may still grow.
    terminal_ = isTerminal(fd_);
    const auto stop = [this](int) { end(0); };
    onInt_ = loop_.onSignal(SIGINT, stop);
    onTerm_ = loop_.onSignal(SIGTERM, stop);
    // A pipe or socket as standard output says when its reader left, even
    // while nothing is heard to be written.
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)))
        output_ = loop_.watch(STDOUT_FILENO, 0, [this](std::uint32_t revents) {
            if ((revents & (EPOLLERR | EPOLLHUP)) != 0)
                outputLost(EPIPE);
        });
    struct stat st{};
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
        pollAtEndOfData(); // no readiness to wait for on a plain file
    else
        line_ = loop_.watch(fd_, EPOLLIN, [this](std::uint32_t revents) { readLine(revents); });
    timer_ = loop_.after(std::chrono::hours(24), [this] { due(); });
    setTimer();
    return loop_.run();
}

void Listening::readLine(std::uint32_t revents)
{
    std::uint8_t buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
        const std::size_t before = listener_.framesHeard();
        printAll(listener_.feed(buffer, static_cast<std::size_t>(n), Steady::now(), FrameListener::Wall::now()));
        // Counted from the last whole frame: noise alone (a lone lead
        // symbol now and then, as ambient light gives a receiver) keeps
        // nobody listening for ever.
        if (listener_.framesHeard() != before)
            lastFrame_ = Steady::now();
        setTimer();
        return;
    }
    const int error = n < 0 ? errno : 0;
    if (n < 0 && (error == EAGAIN || error == EINTR))
        return;
    if (terminal_ && ((revents & (EPOLLHUP | EPOLLERR)) != 0 || error == EIO)) {
        printRest();
        printMessage(printable(request_.device) + ": the line hung up");
        return end(kExitFailed);
    }
    if (n < 0) {
        printRest();
        printMessage(printable(request_.device) + ": read failed: " + errnoText(error));
        return end(kExitFailed);
    }
    // A terminal read of nothing while the line is up: another reader of
    // the same line took the bytes first. Anything else is at its end for
    // now: read again now and then, without spinning on its readiness.
    if (!terminal_)
        pollAtEndOfData();
}

void Listening::pollAtEndOfData()
{
    line_.reset();
    endOfData_ = loop_.after(kEndOfDataPoll, [this] {
        std::uint8_t buffer[4096];
        bool grew = false;
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            grew = true;
            const std::size_t before = listener_.framesHeard();
            printAll(listener_.feed(buffer, static_cast<std::size_t>(n), Steady::now(), FrameListener::Wall::now()));
            if (listener_.framesHeard() != before)
                lastFrame_ = Steady::now();
            if (ended_)
                return;
        }
        struct stat st{};
        // A capture file is read to its end, and what it holds is all.
        if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
            printRest();
            if (ended_)
                return;
            if (printed_ == 0) {
                printMessage(printable(request_.device) + ": no transmission in it");
                return end(kExitFailed);
            }
            return end(0);
        }
        printAll(listener_.idle(Steady::now()));
        setTimer();
        if (ended_)
            return;
        // A FIFO that has a writer again is waited on as before, so that
        // each frame's time is the time it came.
        if (grew && fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) {
            line_ = loop_.watch(fd_, EPOLLIN, [this](std::uint32_t revents) { readLine(revents); });
            endOfData_.setEnabled(false);
            return;
        }
        endOfData_.restart(kEndOfDataPoll);
    });
}

void Listening::setTimer()
{
    if (ended_)
        return;
    std::optional<Steady::time_point> wake = listener_.nextDeadline();
    if (request_.timeoutSeconds) {
        const Steady::time_point giveUp = lastFrame_ + std::chrono::seconds(*request_.timeoutSeconds);
        wake = wake ? std::min(*wake, giveUp) : giveUp;
    }
    if (!wake) {
        timer_.setEnabled(false);
        return;
    }
    timer_.restart(std::chrono::ceil<std::chrono::microseconds>(*wake - Steady::now()));
}

void Listening::due()
{
    const Steady::time_point now = Steady::now();
    printAll(listener_.idle(now));
    if (ended_)
        return;
    if (request_.timeoutSeconds && now - lastFrame_ >= std::chrono::seconds(*request_.timeoutSeconds)) {
        printRest();
        if (printed_ == 0) {
            printMessage(printable(request_.device) + ": no transmission heard in "
                         + std::to_string(*request_.timeoutSeconds) + " s");
            return end(kExitFailed);
        }
        return end(0);
    }
    setTimer();
}

void Listening::end(int status)
{
    if (ended_)
        return;
    ended_ = true;
    // A stop asked for, or the count reached: what is still open goes out.
    if (status == 0 && !countReached())
        printRest();
    line_.reset();
    endOfData_.reset();
    timer_.reset();
    output_.reset();
    // The broker hears offline before the loop ends.
    if (publisher_ != nullptr)
        publisher_->stop([this, status] { loop_.exit(status); });
    else
        loop_.exit(status);
}

// Why what fd opened is nothing to listen on: a terminal, a FIFO or a
// capture file is; a directory, a block device or a character device that
// is no terminal (/dev/null, /dev/zero) is not.
std::optional<std::string> notAListeningTarget(int fd, const std::string& path)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return printable(path) + ": " + errnoText(errno);
    if (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || isTerminal(fd))
        return std::nullopt;
    const char* kind = S_ISDIR(st.st_mode) ? "a directory" : S_ISBLK(st.st_mode) ? "a block device" : "no terminal";
    return printable(path) + ": is " + kind + "; give a serial line, a FIFO or a capture file";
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

    // Ctrl-C and SIGTERM reach the loop (through a signalfd), never a
    // handler racing it; a broadcast client that vanishes is no reason to
    // die.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    EventLoop loop;
    std::string error;
    if (!loop.ok(error)) {
        printMessage(error);
        return kExitFailed;
    }
    int fd = -1;
    if (const int failed = irOpenDeviceForReading(request.device.c_str(), fd)) {
        printMessage(irReadFailureText(request.device, failed) + irMissingPortHint(request.device, failed));
        return kExitFailed;
    }
    if (const std::optional<std::string> refused = notAListeningTarget(fd, request.device)) {
        printMessage(*refused);
        close(fd);
        return kExitFailed;
    }
    irApplyLineSettings(fd);
    // Bytes left in the input buffer from before are no transmission of
    // now: an old half frame would be reported with a wrong time.
    tcflush(fd, TCIFLUSH);
    std::unique_ptr<LircdBroadcast> broadcast;
    if (request.lircdSocket) {
        broadcast = std::make_unique<LircdBroadcast>(loop);
        if (!broadcast->listen(*request.lircdSocket, error)) {
            printMessage(error);
            close(fd);
            return kExitFailed;
        }
    }
    std::unique_ptr<HeardPublisher> publisher;
    if (request.mqtt) {
        MqttSettings mqtt = *request.mqtt;
        if (request.mqttPasswordFile) {
            std::string warning;
            if (!(mqtt.password = readSecretFile(*request.mqttPasswordFile, "password", error, warning))) {
                printMessage(error);
                close(fd);
                return kExitUsage;
            }
            if (!warning.empty())
                printMessage(warning);
        }
        publisher = std::make_unique<HeardPublisher>(loop, mqtt);
        if (!publisher->start(error)) {
            printMessage(error);
            close(fd);
            return kExitFailed;
        }
    }
    int status = 0;
    bool readerLeft = false;
    {
        Listening listening(loop, request, fd, broadcast.get(), publisher.get());
        status = listening.run();
        readerLeft = listening.readerLeft();
    }
    close(fd);
    if (readerLeft)
        return status;
    return finishStandardOutput() ? status : kExitFailed;
}
