#include "startup.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageLogContext>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

QtMessageHandler previousHandler = nullptr;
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
        std::fflush(stderr);
        _exit(1);
    }
    if (heldBack != nullptr)
        heldBack->append({type, message});
    (void)context;
}

} // namespace

std::optional<int> answerInfoOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs("Usage: mibbet [QT-OPTION]...\n"
                       "The infrared remote control panel: tap a command to send it through the\n"
                       "serial infrared port named in the panel.\n"
                       "\n"
                       "  -h, --help      print this help and exit\n"
                       "  -V, --version   print the version and exit\n"
                       "\n"
                       "Qt's own options work too, such as -platform vnc:size=240x320 or\n"
                       "-platform linuxfb for a handheld without a window system.\n",
                       stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::fputs("mibbet " MIBBET_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    return std::nullopt;
}

DisplayGuard::DisplayGuard()
{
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
        if (reason.size() >= 2 && reason.startsWith(QLatin1Char('"')) && reason.endsWith(QLatin1Char('"')))
            reason = reason.mid(1, reason.size() - 2);
        std::fprintf(stderr, "mibbet: the VNC server cannot listen: %s; choose another port with -platform vnc:port=N\n",
                     qPrintable(reason));
        heldBack->clear();
        return false;
    }
    return true;
}

DisplayGuard::~DisplayGuard()
{
    qInstallMessageHandler(previousHandler);
    const QList<std::pair<QtMsgType, QString>> messages = *heldBack;
    delete heldBack;
    heldBack = nullptr;
    for (const auto& [type, message] : messages) {
        if (type == QtWarningMsg || type == QtCriticalMsg)
            qWarning("%s", qPrintable(message));
    }
}
