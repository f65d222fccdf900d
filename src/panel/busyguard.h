#ifndef MIBBET_PANEL_BUSYGUARD_H
#define MIBBET_PANEL_BUSYGUARD_H

#include <QEventLoop>
#include <QObject>

class QEvent;

// While a transmission blocks the GUI thread the panel takes no new
// command. For its lifetime this guard drops every tap, click and key
// press meant for the application, so that none is replayed (or nested)
// once the thread is free again, and once asked it shows the wait cursor.
class BusyGuard : public QObject
{
    Q_OBJECT

public:
    BusyGuard();
    ~BusyGuard() override;

    // Shows the wait cursor, at once, until the guard goes.
    void showWaitCursor();

    // Lets what was painted reach the screen before the thread blocks:
    // the window system's requests, and on a platform that draws the
    // screen itself, its composition and the updates to its VNC clients,
    // each of which comes as an event of its own. Input waits.
    static void drawNow();

    // Reads and drops the input that arrived while the thread was blocked.
    // Call it at the end of the transmission, before the guard goes.
    void discardPendingInput();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Runs the events that are due, input excepted, without waiting.
    static void runPendingEvents();

    // Runs events of the kinds in flags until none has come for a moment.
    static void runEventsUntilQuiet(QEventLoop::ProcessEventsFlags flags);

    bool waitCursor_ = false;
};

#endif
