#ifndef MIBBET_APP_STARTUP_H
#define MIBBET_APP_STARTUP_H

#include <optional>
#include <string>

// What happens before the panel's window: --help and --version, which need
// no display, the fields' starting values, and a clear word (not an abort
// with a core dump) when there is no display to open.

struct PanelOptions {
    std::optional<int> exitStatus; // --help, --version or a usage error: end with this
    std::optional<std::string> device; // --device: the device field starts with it
    std::optional<int> delayMs;        // --delay: the delay box starts with it
    bool kiosk = false;                // --kiosk: the panel fills the screen
    std::optional<int> scale;          // --scale N: drawn N times its size; unset: --kiosk's fit
};

// The largest whole scale, 1 to kMaxPanelScale, that is asked for with --scale.
constexpr int kMaxPanelScale = 8;

// Answers --help and --version (printed here), and takes --device PATH,
// --delay MS, --scale N (also as --device=PATH and so on) and --kiosk out
// of argv, so that Qt sees only its own options. A bad value, an option
// that is neither the panel's nor Qt's, or any other argument is said on
// standard error and gives exit status 2.
PanelOptions readPanelOptions(int& argc, char** argv);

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
