#ifndef MIBBET_TESTS_RUN_PROGRAM_H
#define MIBBET_TESTS_RUN_PROGRAM_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <sys/types.h>

// Runs one of our programs as a real process, as a script would, with a
// bound on how long it may take.

struct RunOptions {
    bool asNobody = false;                   // as the unprivileged user nobody
    const char* stdoutPath = nullptr;        // standard output to this file
    std::optional<std::string> stdinText;    // standard input; none: /dev/null
    std::chrono::milliseconds limit{20000};  // then it is killed
    std::string emulator;                    // prefix for a cross build
};

struct ProgramRun {
    int status = -1; // exit status; -1 when it did not exit (killed, signal)
    int signal = 0;  // the signal that ended it, if any
    bool timedOut = false;
    std::string out;
    std::string err;
};

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// A program started in the background, its output read when it ends.
class StartedProgram {
public:
    StartedProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Sends sig to the program.
    void signal(int sig) const;
    // The next line of its standard output, waited for up to limit; none
    // when it did not come. What was read stays part of the output.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Waits up to limit until its standard error holds text; true when it
    // came.
    bool waitForError(const std::string& text, std::chrono::milliseconds limit);
    // Waits for it within its limit, killing it past that.
    ProgramRun finish();

private:
    // Reads both outputs and feeds the input for the program's whole life,
    // so that no pipe can fill up and block it.
    void pump();

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int in_ = -1;
    std::optional<std::string> stdinText_;
    std::chrono::steady_clock::time_point deadline_;
    bool finished_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string outText_;
    std::string errText_;
    std::size_t lineStart_ = 0; // where the next readLine() begins
    bool outputsClosed_ = false;
    std::thread pump_;
};

#endif
