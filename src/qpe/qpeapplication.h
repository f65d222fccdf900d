#ifndef MIBBET_QPE_QPEAPPLICATION_H
#define MIBBET_QPE_QPEAPPLICATION_H

#include <QApplication>

class QWidget;

// The application object of the handheld's environment, reduced to what
// its applications call: the constructor with an application type, the
// main widget and the event loop. Like that environment it also installs
// the application's translation for the user's locale, and it ends the
// application cleanly when the system asks (SIGTERM, or SIGINT): its
// windows close and the event loop ends once the work in hand (a
// transmission) is done.
class QPEApplication : public QApplication
{
    Q_OBJECT

public:
    enum class Type { Tty = 0, GuiClient = 1, GuiServer = 2 };

    QPEApplication(int& argc, char** argv, Type type = Type::GuiClient);
    ~QPEApplication() override;

    // Shows w as the application's main window. On the handheld (a kiosk,
    // see setFillsScreen) a main widget fills the screen unless nomax is
    // set; a desktop shows it at its own size either way.
    void showMainWidget(QWidget* w, bool nomax = false);

    // Whether this is the handheld's screen, which main widgets fill: a
    // fixed-size one in its middle, on black, without a window frame.
    void setFillsScreen(bool fills);

    int exec();

    // Where the application's translations are looked up.
    static QString translationsPath();

    // Whether Qt platform `platform` draws the screen itself (a
    // framebuffer, a VNC server) with no desktop to give it a style and a
    // font; the application then brings the desktop's own.
    static bool drawsOwnScreen(const QString& platform);

private slots:
    void quitOnRequest();

private:
    void catchQuitRequests();

    bool fillsScreen_ = false;
};

#endif
