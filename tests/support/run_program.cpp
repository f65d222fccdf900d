#include "run_program.h"

#include "capture.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

StartedProgram::StartedProgram(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& options)
    : stdinText_(options.stdinText), deadline_(std::chrono::steady_clock::now() + options.limit)
{
    std::optional<UserIds> nobody;
    if (options.asNobody && !(nobody = nobodyIds()))
        return;
    int out[2];
    int err[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> words;
    if (!options.emulator.empty())
        words.push_back(options.emulator);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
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
        if (options.stdoutPath != nullptr) {
            const int fd = open(options.stdoutPath, O_WRONLY);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
                _exit(125);
        }
        if (nobody && !dropPrivileges(*nobody))
            _exit(127);
        // Signals as a shell would hand them over.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv.data());
        _exit(126);
    }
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

std::optional<std::string> StartedProgram::readLine(std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::size_t end = out_text_.find('\n', lineStart_);
        if (end != std::string::npos) {
            std::string line = out_text_.substr(lineStart_, end - lineStart_);
            lineStart_ = end + 1;
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0)
            return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n > 0) {
            out_text_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(out_);
            out_ = -1;
        }
    }
}

ProgramRun StartedProgram::finish()
{
    finished_ = true;
    ProgramRun run;
    run.out = out_text_;
    if (pid_ <= 0)
        return run;
    std::size_t written = 0;
    // Read both outputs and feed the input together, so that none of the
    // pipes can fill up and block the program.
    while (out_ >= 0 || err_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(pid_, SIGKILL);
            break;
        }
        pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_ : err_;
            if (fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
        if (in_ >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(in_, stdinText_->data() + written, stdinText_->size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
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
    int status = 0;
    // The outputs closed; the program is ending. Bound that too.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline_) {
            run.timedOut = true;
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
{
    StartedProgram started(program, args, options);
    return started.finish();
}
