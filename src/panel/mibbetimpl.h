#ifndef MIBBET_PANEL_MIBBETIMPL_H
#define MIBBET_PANEL_MIBBETIMPL_H

#include "mibbet.h"

// The command panel with its behaviour: each control sends its command
// through the infrared transmitter.
class MibbetImpl : public Mibbet
{
    Q_OBJECT

public:
    explicit MibbetImpl(QWidget* parent = nullptr, const char* name = nullptr, bool modal = false,
                        Qt::WindowFlags fl = {});
    ~MibbetImpl() override;

    // Shows the busy notice, transmits code to the device named in the
    // device field, and reports a failure in a warning box.
    void sendCmd(int code);

public slots:
    void doCmd() override;
    void doDance() override;
    void doName() override;
    void doParty() override;
    void doSing() override;
    void doSleep() override;
    void doSneeze() override;
    void setCmd(int v) override;
    void setTimeout(int v) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The "Send Failed" box, with the reason below its fixed text.
    void showFailure(const QString& reason);
    // The machine's serial ports as completions of the device field.
    void offerPorts();

    int currentCmd;
    bool sending = false; // a transmission is going out
};

#endif
