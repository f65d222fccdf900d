#ifndef MIBBET_APP_STARTUP_H
#define MIBBET_APP_STARTUP_H

#include <optional>

// What happens before the panel's window: --help and --version, which need
// no display, and a clear word (not an abort with a core dump) when there
// is no display to open.

// The exit status when argv asked for --help or --version (printed here);
// none when the panel is to start.
std::optional<int> answerInfoOptions(int argc, char** argv);

// From here until the guard goes, a display that cannot be opened ends the
// program with a message and status 1; Qt's own words of the attempt are
// held back meanwhile and passed on once the application object stands.
class DisplayGuard {
public:
    DisplayGuard();
    ~DisplayGuard();
    DisplayGuard(const DisplayGuard&) = delete;
    DisplayGuard& operator=(const DisplayGuard&) = delete;

    // Once the application object stands: whether the panel can be seen
    // and reached. A platform without a screen (a framebuffer that cannot
    // be opened) or a VNC server that cannot listen is said here, with the
    // platform's own words, and gives false.
    bool screenUsable();
};

#endif
