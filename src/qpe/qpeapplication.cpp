#include "qpeapplication.h"

#include "kioskscreen.h"

#include <QDir>
#include <QFont>
#include <QIcon>
#include <QLocale>
#include <QStringList>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTranslator>
#include <QSocketNotifier>
#include <QWidget>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Written to from the signal handler, read by the event loop.
int quitPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    const char byte = 1;
    (void)!write(quitPipe[1], &byte, 1);
}

} // namespace

QPEApplication::QPEApplication(int& argc, char** argv, Type /*type*/)
    : QApplication(argc, argv)
{
    // The desktop knows the application by its name: the desktop entry
    // mibbet.desktop (Wayland's app id, X11's class) and the themed icon,
    // with the icon built into the program for when no theme has it.
    setDesktopFileName(applicationName());
    // The icon is the panel's whatever the program file is called (a
    // benchmark's copy, a renamed binary). A screen of the panel's own has
    // no window frame to show it in.
    if (!drawsOwnScreen(platformName())) {
        QIcon builtIn;
        for (const int size : {16, 24, 32, 48, 64, 128, 256})
            builtIn.addFile(QStringLiteral(":/icons/mibbet-%1.png").arg(size), QSize(size, size));
        setWindowIcon(QIcon::fromTheme(QStringLiteral("mibbet"), builtIn));
    }

    // Without a desktop Qt falls back to its Windows style and a 12-point
    // font, which cut the fixed-size panel's labels. The handheld gets what
    // a plain desktop gives: Fusion and its 9-point sans serif, here in
    // pixels (12 at 96 dpi), since a framebuffer's size in millimetres is
    // often wrong and the panel's geometry is in pixels too.
    if (drawsOwnScreen(platformName())) {
        if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
            setStyle(fusion);
        QFont font(QStringLiteral("Sans Serif"));
        font.setPixelSize(12);
        setFont(font);
    }

    catchQuitRequests();

    // Translations are named after the program: mibbet_de.qm and so on.
    auto* translator = new QTranslator(this);
    if (translator->load(QLocale(), applicationName(), QStringLiteral("_"), translationsPath()))
        installTranslator(translator);
    else
        delete translator;
}

QPEApplication::~QPEApplication() = default;

void QPEApplication::catchQuitRequests()
{
    // After the platform has started: Qt's framebuffer platform takes these
    // signals for itself and ends the program with status 1 at once, even
    // in the middle of a transmission.
    if (quitPipe[0] < 0 && pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QPEApplication::quitOnRequest);
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void QPEApplication::quitOnRequest()
{
    char drain[16];
    while (read(quitPipe[0], drain, sizeof drain) > 0) {
    }
    closeAllWindows();
    quit();
}

QString QPEApplication::translationsPath()
{
    // bin/<app> finds share/<app>/translations beside it, both when
    // installed and in the build tree.
    return QDir::cleanPath(applicationDirPath() + QStringLiteral("/../") + QStringLiteral(QPE_TRANSLATIONS_SUBDIR)
                           + QLatin1Char('/') + applicationName() + QStringLiteral("/translations"));
}

bool QPEApplication::drawsOwnScreen(const QString& platform)
{
    // The name without its options (linuxfb:fb=/dev/fb1).
    const QString name = platform.section(QLatin1Char(':'), 0, 0);
    static const QStringList own{QStringLiteral("linuxfb"), QStringLiteral("vnc"), QStringLiteral("eglfs"),
                                 QStringLiteral("vkkhrdisplay")};
    return own.contains(name);
}

void QPEApplication::setFillsScreen(bool fills)
{
    fillsScreen_ = fills;
}

void QPEApplication::showMainWidget(QWidget* w, bool nomax)
{
    if (fillsScreen_ && !nomax) {
        // The screen lives as long as the application, as the widget does.
        auto* screen = new KioskScreen(w);
        // A kiosk's touch screen has no pointer to show; a wait cursor
        // still shows over it while a transmission blocks.
        setOverrideCursor(Qt::BlankCursor);
        // At the screen's size from its first picture on: a compositor
        // then has no smaller first frame to show in a corner.
        screen->resize(screen->screen()->size());
        screen->showFullScreen();
        return;
    }
    // A fixed-size window tells the window system so through its size
    // hints; Qt then asks for no maximise button of its own accord, except
    // in the frame Qt 6.4 draws itself on a Wayland compositor that leaves
    // frames to the client, which always offers one.
    w->show();
}

int QPEApplication::exec()
{
    return QApplication::exec();
}
