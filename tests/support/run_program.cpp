/*
 * Runs a program as a child process and collects its two outputs, exit status or ending signal
 * under one deadline. The constructor forks and starts a pump thread, which moves bytes between
 * the pipes and the text buffers. The waiting calls sleep on a condition variable that the pump
 * signals, with a mutex guarding the buffers and the closed flag. finish() comes last: it waits
 * for the outputs to close, joins the pump and then reaps the child.
 */
#include "run_program.h"

#include "capture.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// The limit counts from construction, not from finish(): with the default 20 s, a test that spends
// 15 s in readLine() leaves 5 s.
StartedProgram::StartedProgram(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& options)
    : stdinText_(options.stdinText), deadline_(std::chrono::steady_clock::now() + options.limit)
{
    std::optional<UserIds> nobody;
    // Returning here leaves pid_ at -1 and no pump running, so finish() hands back a default
    // ProgramRun with status -1.
    if (options.asNobody && !(nobody = nobodyIds()))
        return;
    int out[2];
    int err[2];
    int in[2];
    // Close-on-exec keeps these ends from leaking into other programs; the dup2() copies in the
    // child do not inherit the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> words;
    if (!options.emulator.empty())
        words.push_back(options.emulator);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    // argv points into words, so words must not change from here until the exec.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (options.stdinText) {
            dup2(in[0], STDIN_FILENO);
        } else {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
        }
        // Without O_CREAT the file must already exist, and it is opened before privileges are
        // dropped. It replaces the pipe, so the captured output stays empty.
        if (options.stdoutPath != nullptr) {
            const int fd = open(options.stdoutPath, O_WRONLY);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
                _exit(125);
        }
        // The program starts with its three streams only, as systemd or a
        // shell would start it: descriptors this process happens to hold
        // would count against its limits.
        close_range(3, ~0U, 0);
        if (nobody && !dropPrivileges(*nobody))
            _exit(127);
        // Signals as a shell would hand them over.
        ::signal(SIGPIPE, SIG_DFL);
        // A signal mask and ignored signals survive exec, so both are reset here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv.data());
        _exit(126);
    }
    // The parent must drop its copies of the child's ends, or its reads would never see end of
    // file.
    close(out[1]);
    close(err[1]);
    close(in[0]);
    out_ = out[0];
    err_ = err[0];
    in_ = in[1];
    if (!stdinText_) {
        close(in_);
        in_ = -1;
    }
    pump_ = std::thread([this] { pump(); });
}

StartedProgram::~StartedProgram()
{
    if (!finished_)
        finish();
}

void StartedProgram::signal(int sig) const
{
    if (pid_ > 0)
        kill(pid_, sig);
}

void StartedProgram::pump()
{
    std::size_t written = 0;
    while (out_ >= 0 || err_ >= 0) {
        // Past the limit and the kill, a grandchild may still hold the
        // pipes; stop reading rather than wait for it.
        if (std::chrono::steady_clock::now() > deadline_ + std::chrono::seconds(2))
            break;
        // poll() skips negative descriptors, so a closed stream can stay in the array as -1.
        pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
        // Wakes now and then, so that a program killed past its limit is
        // noticed even if something else holds its pipes open.
        if (poll(fds, 3, 200) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_ : err_;
            if (fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                (i == 0 ? outText_ : errText_).append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            } else if (n == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
        if (in_ >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(in_, stdinText_->data() + written, stdinText_->size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            // Closing after the last byte gives the program its end of input; an empty text closes
            // at once.
            if (n < 0 || written == stdinText_->size()) {
                close(in_);
                in_ = -1;
            }
        }
    }
    for (int* fd : {&out_, &err_, &in_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    // Set on every way out of the loop, so waiters wake even when reading was given up.
    std::lock_guard<std::mutex> lock(mutex_);
    outputsClosed_ = true;
    changed_.notify_all();
}

std::optional<std::string> StartedProgram::readLine(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t end = std::string::npos;
    // With "ab\ncd" buffered, the first call returns "ab" and moves lineStart_ to 3. An
    // unterminated "cd" is never returned as a line, but finish() still reports it.
    changed_.wait_for(lock, limit, [&] {
        end = outText_.find('\n', lineStart_);
        return end != std::string::npos || outputsClosed_;
    });
    if (end == std::string::npos)
        return std::nullopt;
    std::string line = outText_.substr(lineStart_, end - lineStart_);
    lineStart_ = end + 1;
    return line;
}

bool StartedProgram::waitForError(const std::string& text, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait also ends when the outputs close, hence the second search. Both scan from the
    // start, so text that came earlier counts.
    return changed_.wait_for(lock, limit, [&] { return errText_.find(text) != std::string::npos || outputsClosed_; })
           && errText_.find(text) != std::string::npos;
}

ProgramRun StartedProgram::finish()
{
    finished_ = true;
    ProgramRun run;
    if (pid_ <= 0)
        return run;
    {
        // The lock must be released before the join, since the pump takes it to store output and
        // to finish.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, deadline_, [this] { return outputsClosed_; })) {
            run.timedOut = true;
            kill(pid_, SIGKILL);
        }
    }
    pump_.join();
    int status = 0;
    // The outputs closed; the program is ending. Bound that too.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        // A program can close its outputs and keep running, so the deadline is checked here as
        // well.
        if (std::chrono::steady_clock::now() > deadline_) {
            run.timedOut = true;
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A program killed at the limit keeps status -1 and reports signal 9.
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    std::lock_guard<std::mutex> lock(mutex_);
    run.out = outText_;
    run.err = errText_;
    return run;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
{
    StartedProgram started(program, args, options);
    return started.finish();
}
