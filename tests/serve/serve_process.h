#ifndef MIBBET_TESTS_SERVE_PROCESS_H
#define MIBBET_TESTS_SERVE_PROCESS_H

#include "run_program.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// mibbet-serve run as a real process on a port the system picks: the
// address it prints once it listens, and its output when it has stopped.
class ServeProcess {
public:
    explicit ServeProcess(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
        RunOptions options;
        options.limit = std::chrono::seconds(120);
        options.emulator = MIBBET_EMULATOR;
        program_ = std::make_unique<StartedProgram>(MIBBET_SERVE, args, options);
        if (const std::optional<std::string> line = program_->readLine(std::chrono::seconds(20)))
            printed_ = *line;
        const std::size_t slash = printed_.find('/', 7);
        if (printed_.rfind("http://", 0) == 0 && slash != std::string::npos)
            base_ = printed_.substr(0, slash);
    }

    ~ServeProcess()
    {
        if (!finished_)
            stop();
    }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    bool isUp() const { return !base_.empty(); }
    // "http://127.0.0.1:PORT", to which paths are added.
    const std::string& base() const { return base_; }
    int port() const { return std::atoi(base_.c_str() + base_.rfind(':') + 1); }
    // The whole line it printed on standard output.
    const std::string& printed() const { return printed_; }
    // The next line it prints (the daemon socket's address, say).
    std::optional<std::string> nextLine(std::chrono::milliseconds limit) { return program_->readLine(limit); }
    void signal(int sig) { program_->signal(sig); }
    pid_t pid() const { return program_->pid(); }
    // Waits up to limit until its log holds text.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit) { return program_->waitForError(text, limit); }
    ProgramRun stop()
    {
        program_->signal(SIGTERM);
        return finish();
    }
    ProgramRun finish()
    {
        finished_ = true;
        return program_->finish();
    }

private:
    std::unique_ptr<StartedProgram> program_;
    std::string printed_;
    std::string base_;
    bool finished_ = false;
};

#endif
