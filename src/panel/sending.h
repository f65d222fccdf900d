#ifndef MIBBET_PANEL_SENDING_H
#define MIBBET_PANEL_SENDING_H

#include <QWidget>

class QFrame;
class QLabel;

// "Sending, please wait...": laid over the panel while a transmission
// blocks the GUI thread.
class Sending : public QWidget
{
    Q_OBJECT

public:
    explicit Sending(QWidget* parent = nullptr, const char* name = nullptr, Qt::WindowFlags fl = {});
    ~Sending() override;

    // While another program holds the device the notice says so; once the
    // device is taken it says "Sending, please wait..." again.
    void showWaitingForDevice(bool waiting);

    QFrame* Frame4;
    QLabel* TextLabel1;

protected:
    void showEvent(QShowEvent* event) override;
};

#endif
