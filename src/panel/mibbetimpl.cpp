#include "mibbetimpl.h"

#include "ir/commands.h"
#include "ir/transmitter.h"
#include "sending.h"

#include <QApplication>
#include <QByteArray>
#include <QLineEdit>
#include <QMessageBox>

#include <optional>

namespace {

// The device field as a path for the transmitter. Text that Latin-1 cannot
// hold (or an embedded NUL, which would end the path early) would name
// another file, so it gives no path at all.
std::optional<QByteArray> devicePath(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0xFF || c.isNull())
            return std::nullopt;
    }
    return text.toLatin1();
}

} // namespace

MibbetImpl::MibbetImpl(QWidget* parent, const char* name, bool modal, Qt::WindowFlags fl)
    : Mibbet(parent, name, modal, fl)
{
    currentCmd = 0;
}

MibbetImpl::~MibbetImpl() = default;

void MibbetImpl::sendCmd(int code)
{
    Sending notice(this);
    notice.move((width() - notice.width()) / 2, 120);
    notice.show();
    // Once, so that the notice is drawn before the transmission blocks the
    // thread.
    QApplication::processEvents();

    bool sent = false;
    if (const std::optional<QByteArray> path = devicePath(IRDevice->text())) {
        setIrDevice(path->constData());
        sent = sendIrCommand(code);
    }

    if (!sent) {
        notice.hide();
        QMessageBox::warning(this, QStringLiteral("Send Failed"),
                             QStringLiteral("<qt>Couldn't open serial device for writing or write failed."),
                             QMessageBox::Ok, QMessageBox::Ok);
    }
    notice.hide();
}

void MibbetImpl::doCmd()
{
    sendCmd(currentCmd);
}

void MibbetImpl::doDance()
{
    sendCmd(kIrDance);
}

void MibbetImpl::doName()
{
    sendCmd(kIrName);
}

void MibbetImpl::doParty()
{
    sendCmd(kIrParty);
}

void MibbetImpl::doSing()
{
    sendCmd(kIrSing);
}

void MibbetImpl::doSleep()
{
    sendCmd(kIrSleep);
}

void MibbetImpl::doSneeze()
{
    sendCmd(kIrSneeze);
}

void MibbetImpl::setCmd(int v)
{
    currentCmd = v;
}

void MibbetImpl::setTimeout(int v)
{
    setIrDelay(v);
}
