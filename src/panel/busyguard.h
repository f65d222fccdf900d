#ifndef MIBBET_PANEL_BUSYGUARD_H
#define MIBBET_PANEL_BUSYGUARD_H

#include <QObject>

class QEvent;

// While a transmission blocks the GUI thread the panel takes no new
// command. For its lifetime this guard shows the wait cursor and drops
// every tap, click and key press meant for the application, so that none
// is replayed (or nested) once the thread is free again.
class BusyGuard : public QObject
{
    Q_OBJECT

public:
    BusyGuard();
    ~BusyGuard() override;

    // Reads and drops the input that arrived while the thread was blocked.
    // Call it at the end of the transmission, before the guard goes.
    void discardPendingInput();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

#endif
