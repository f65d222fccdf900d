/*
 * Reads the command line into PanelOptions and watches over the making of the Qt application
 * object. readPanelOptions runs first: it takes the panel's own words out of argv, leaves Qt's,
 * and sets exitStatus where the program is to end before a display is opened. DisplayGuard then
 * has Qt's messages stored in a list instead of printed; screenUsable searches that list, and the
 * destructor passes its warnings on. Handler and guard share two file-wide pointers, so only one
 * guard may stand at a time.
 */
#include "startup.h"

#include "text/numbers.h"
#include "cmdline/options.h"
#include "cmdline/program.h"
#include "ir/defaults.h"
#include "ir/failure_text.h"
#include "text/printable.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageLogContext>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace {

QtMessageHandler previousHandler = nullptr;
// Owned by the standing DisplayGuard: null before its constructor and after its destructor, hence
// the checks in duringStart.
QList<std::pair<QtMsgType, QString>>* heldBack = nullptr;

void duringStart(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        // No platform could start: the only fatal error while the
        // application object is made.
        std::fputs("mibbet: cannot open a display (DISPLAY/WAYLAND_DISPLAY unset or unreachable); run it under a "
                   "desktop session, or use mibbet-send\n",
                   stderr);
        // What the platform itself said, for whoever has to find out why.
        if (heldBack != nullptr) {
            for (const auto& [held, text] : *heldBack)
                std::fprintf(stderr, "mibbet: (%s)\n", qPrintable(text.simplified()));
        }
        // _exit flushes no stdio buffers, and it runs no exit handlers or static destructors while
        // the application object is half made.
        std::fflush(stderr);
        _exit(1);
    }
    if (heldBack != nullptr)
        heldBack->append({type, message});
    (void)context;
}

} // namespace

namespace {

int printHelp()
{
    const std::string delays = irDelayRangeText() + " ms";
    std::fputs(("Usage: mibbet [OPTION]... [QT-OPTION]...\n"
                "The infrared remote control panel: tap a command to send it through the\n"
                "serial infrared port named in the panel.\n"
                "\n"
                "      --device=PATH   the device field starts with PATH (default "
                + std::string(kIrDefaultDevice)
                + ")\n"
                  "      --delay=MS      the delay box starts with MS, "
                + delays + " (default " + std::to_string(kIrDefaultDelayMs)
                + ")\n"
                  "      --kiosk         fill the screen: the panel centred on black, without a\n"
                  "                      frame, at the largest whole scale that fits\n"
                  "      --scale=N       draw the panel N times its size, 1 to "
                + std::to_string(kMaxPanelScale)
                + "\n"
                  "  -h, --help          print this help and exit\n"
                  "  -V, --version       print the version and exit\n"
                  "\n"
                  "Qt's own options work too, such as -platform vnc:size=240x320 or\n"
                  "-platform linuxfb for a handheld without a window system.\n")
                   .c_str(),
               stdout);
    // fputs may only have filled the buffer; a full disk can first show up at the flush, and the
    // status is then 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int usage(const std::string& error)
{
    std::fprintf(stderr, "mibbet: %s (try 'mibbet --help')\n", error.c_str());
    return 2;
}

// Qt's own options (with one dash or two, as Qt takes them): those that
// take the next word as their value, and those that stand alone.
constexpr std::string_view kQtValued[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                          "qwindowgeometry", "qwindowicon", "qwindowtitle", "display",
                                          "geometry", "title", "name", "style", "stylesheet", "session"};
constexpr std::string_view kQtAlone[] = {"reverse", "nograb", "dograb", "sync", "widgetcount", "testability",
                                         "qmljsdebugger", "qdebug"};

enum class QtOption { None, Alone, Valued };

// Valued means that the next word of argv belongs to the option, Alone that the option is
// complete. -platform gives Valued; --platform=linuxfb is cut to platform with joined true and
// gives Alone, as its value is in the same word.
QtOption qtOption(std::string_view word)
{
    if (word.size() < 2 || word[0] != '-')
        return QtOption::None;
    word.remove_prefix(word.substr(0, 2) == "--" ? 2 : 1);
    const bool joined = word.find('=') != std::string_view::npos;
    word = word.substr(0, word.find('='));
    for (const std::string_view name : kQtValued) {
        if (word == name)
            return joined ? QtOption::Alone : QtOption::Valued;
    }
    for (const std::string_view name : kQtAlone) {
        if (word == name)
            return QtOption::Alone;
    }
    return QtOption::None;
}

} // namespace

// Words are handled from left to right, so the first --help, --version or mistake decides: --scale
// 99 --help is a usage error, --help --scale 99 prints the help. A repeated option keeps its last
// value. argv is rewritten in place, so a caller that needs the whole line, as main does for its
// restart, must copy it first. After an early return argc is unchanged and the caller must end
// with exitStatus.
PanelOptions readPanelOptions(int& argc, char** argv)
{
    PanelOptions options;
    // The next free slot in argv, after the program's name. It never passes i, so no word is
    // overwritten before it is read. With mibbet --kiosk -platform linuxfb --scale 2, the two Qt
    // words move to slots 1 and 2 and argc ends as 3.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            options.exitStatus = printHelp();
            return options;
        }
        if (word == "--version" || word == "-V") {
            std::fputs("mibbet " MIBBET_VERSION "\n", stdout);
            options.exitStatus = std::fflush(stdout) == 0 ? 0 : 1;
            return options;
        }
        if (word == "--kiosk") {
            options.kiosk = true;
            continue;
        }
        std::optional<std::string> value;
        std::string name;
        for (const char* option : {"--device", "--delay", "--scale"}) {
            const std::string_view o = option;
            if (word == o) {
                name = option;
                if (i + 1 == argc) {
                    options.exitStatus = usage("option '" + name + "' needs a value");
                    return options;
                }
                // The next word is the value whatever it looks like: after --device, even --help
                // is taken as a path. word still views the option itself, so the remaining rounds
                // match nothing.
                value = argv[++i];
            } else if (word.substr(0, o.size() + 1) == std::string(o) + "=") {
                name = option;
                value = std::string(word.substr(o.size() + 1));
            }
        }
        if (!value) {
            // Qt's own, kept for it; anything else is a mistake, never
            // ignored: a misspelt --device would open another real port.
            const QtOption qt = qtOption(word);
            if (qt == QtOption::None) {
                options.exitStatus = usage(word.size() > 1 && word[0] == '-'
                                               ? "unknown option '" + printable(word) + "'"
                                               : "unexpected argument '" + printable(word) + "'");
                return options;
            }
            argv[kept++] = argv[i];
            // A Qt value is carried over unread, so in -title --help the second word asks for no
            // help. Where the value is missing, the option is kept alone.
            if (qt == QtOption::Valued && i + 1 < argc)
                argv[kept++] = argv[++i];
            continue;
        }
        if (name == "--device") {
            if (const std::optional<std::string> error = deviceOptionError(value->c_str())) {
                options.exitStatus = usage(*error);
                return options;
            }
            if (value->size() >= kIrDevicePathSize) {
                options.exitStatus = usage(irPathTooLongText());
                return options;
            }
            options.device = *value;
        } else if (name == "--scale") {
            const std::optional<int> scale = parseWholeNumber(*value);
            if (!scale || *scale < 1 || *scale > kMaxPanelScale) {
                options.exitStatus = usage("the scale must be a whole number from 1 to " + std::to_string(kMaxPanelScale)
                                           + ", not '" + printable(*value) + "'");
                return options;
            }
            options.scale = *scale;
        } else {
            const std::optional<int> delay = parseWholeNumber(*value);
            if (!delay || !isIrDelayInRange(*delay)) {
                options.exitStatus = usage(delayErrorText(value->c_str()));
                return options;
            }
            options.delayMs = *delay;
        }
    }
    argc = kept;
    // Keeps argv ending in a null pointer; kept is at most the old argc, so the slot exists.
    argv[argc] = nullptr;
    return options;
}

DisplayGuard::DisplayGuard()
{
    // The list must exist before the handler is installed, since duringStart drops what it cannot
    // store.
    heldBack = new QList<std::pair<QtMsgType, QString>>;
    previousHandler = qInstallMessageHandler(duringStart);
}

bool DisplayGuard::screenUsable()
{
    // The VNC server starts listening once the application's first events
    // run; they run here, while its words are still held.
    QCoreApplication::sendPostedEvents();
    const QString platform = QGuiApplication::platformName();
    if (QGuiApplication::primaryScreen() == nullptr) {
        std::fprintf(stderr, "mibbet: the %s platform has no screen to show the panel on%s\n", qPrintable(platform),
                     platform == QLatin1String("linuxfb") ? "; name the framebuffer device with -platform linuxfb:fb=/dev/fbN"
                                                          : "");
        for (const auto& [type, text] : *heldBack) {
            if (type != QtDebugMsg)
                std::fprintf(stderr, "mibbet: (%s)\n", qPrintable(text.simplified()));
        }
        heldBack->clear(); // said once
        return false;
    }
    static const QLatin1String vncFailed("QVncServer could not connect:");
    for (const auto& [type, text] : *heldBack) {
        if (!text.startsWith(vncFailed))
            continue;
        QString reason = text.mid(vncFailed.size()).trimmed();
        // Takes off one pair of quotes around the reason: "Address in use" becomes Address in use.
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (reason.size() >= 2 && reason.startsWith(QLatin1Char('"')) && reason.endsWith(QLatin1Char('"')))
            reason = reason.mid(1, reason.size() - 2);
        std::fprintf(stderr, "mibbet: the VNC server cannot listen: %s; choose another port with -platform vnc:port=N\n",
                     qPrintable(reason));
        // text refers into the list and is gone after this, so the return must follow: the loop
        // cannot go on over a cleared list.
        heldBack->clear();
        return false;
    }
    return true;
}

DisplayGuard::~DisplayGuard()
{
    // Restored first: the qWarning calls below would otherwise go back to duringStart and never be
    // printed.
    qInstallMessageHandler(previousHandler);
    const QList<std::pair<QtMsgType, QString>> messages = *heldBack;
    delete heldBack;
    heldBack = nullptr;
    for (const auto& [type, message] : messages) {
        // Debug and info messages are dropped, and critical ones come out as warnings. The text
        // goes through %s so that a percent sign in it is not read as a format.
        if (type == QtWarningMsg || type == QtCriticalMsg)
            qWarning("%s", qPrintable(message));
    }
}
