#include "mibbetimpl.h"

#include "busyguard.h"
#include "ir/commands.h"
#include "ir/failure_text.h"
#include "ir/transmitter.h"
#include "ports/serial_ports.h"
#include "sending.h"
#include "text/printable.h"

#include <QApplication>
#include <QByteArray>
#include <QCompleter>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLayout>
#include <QMessageBox>
#include <QSpinBox>

#include <optional>
#include <string_view>

namespace {

// A message box no wider than the panel it belongs to: Qt sizes one for a
// desktop's screen, half again as wide as the panel. Its texts wrap into
// the panel's width instead, and it grows downwards.
class PanelMessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    bool event(QEvent* event) override
    {
        const bool handled = QMessageBox::event(event);
        // Qt sizes the box again at each layout request and on showing.
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)
            fitThePanel();
        return handled;
    }

private:
    void fitThePanel()
    {
        // The panel is the box's parent, a window of its own or laid on a
        // kiosk's screen.
        const QWidget* panel = parentWidget();
        if (panel == nullptr || width() <= panel->width())
            return;
        for (QLabel* label : findChildren<QLabel*>())
            label->setWordWrap(true);
        const int wide = panel->width();
        setFixedSize(wide, layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(wide) : sizeHint().height());
        // Over the panel, as before.
        move(panel->mapToGlobal(panel->rect().center()) - rect().center());
    }
};

// The device field as a path for the transmitter, in the file system's
// encoding, so that the file the person named is the one written. Text the
// encoding cannot hold, or an embedded NUL (which would end the path
// early), would name another file, so it gives no path at all.
std::optional<QByteArray> devicePath(const QString& text)
{
    if (text.contains(QChar(0)))
        return std::nullopt;
    const QByteArray path = QFile::encodeName(text);
    if (QFile::decodeName(path) != text)
        return std::nullopt;
    return path;
}

// The notice follows the transmission: another program holding the device
// is said, and redrawn at once, since the send blocks the thread.
class NoticeProgress : public IrProgress {
public:
    explicit NoticeProgress(Sending& notice) : notice_(notice) {}
    void waitingForDevice() override { show(true); }
    void deviceTaken() override { show(false); }

private:
    void show(bool waiting)
    {
        notice_.showWaitingForDevice(waiting);
        BusyGuard::drawNow();
    }
    Sending& notice_;
};

// The failure words in the person's language: each fragment is marked
// where it is made and looked up here.
std::string translatedFragment(const char* context, const char* text)
{
    return QCoreApplication::translate(context, text).toLocal8Bit().toStdString();
}

} // namespace

MibbetImpl::MibbetImpl(QWidget* parent, const char* name, bool modal, Qt::WindowFlags fl)
    : Mibbet(parent, name, modal, fl)
{
    currentCmd = 0;
    // The ports are looked for when the person comes to the field, not at
    // start: most starts never need them, and the look costs a start-up
    // the group database and a completer's models.
    IRDevice->installEventFilter(this);
}

MibbetImpl::~MibbetImpl() = default;

bool MibbetImpl::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == IRDevice && event->type() == QEvent::FocusIn && IRDevice->completer() == nullptr)
        offerPorts();
    return Mibbet::eventFilter(watched, event);
}

void MibbetImpl::offerPorts()
{
    // The machine's serial ports, completed in the field itself as the
    // person types a path; the field stays free text with its default. No
    // list window: on a touch screen a tap beside one only closes it, and
    // the tap on Dance after typing would send nothing.
    QStringList ports;
    for (const SerialPort& port : findSerialPorts()) {
        ports << QFile::decodeName(QByteArray::fromStdString(port.device));
        if (!port.alias.empty())
            ports << QFile::decodeName(QByteArray::fromStdString(port.alias));
    }
    auto* completer = new QCompleter(ports, IRDevice);
    completer->setObjectName(QStringLiteral("IRDeviceCompleter"));
    completer->setCompletionMode(QCompleter::InlineCompletion);
    IRDevice->setCompleter(completer);
}

void MibbetImpl::sendCmd(int code)
{
    // Input is dropped during a send, but a programmatic click still
    // arrives here: a send never starts inside another.
    if (sending)
        return;
    sending = true;
    // The delay as the box shows it: a typed value it cannot take (30, say)
    // is corrected to the nearest it can, where the person sees it, before
    // anything goes out, also when the tap did not take the focus from it.
    SpinBox7->interpretText();
    const bool shown = isVisible();

    QString reason;
    bool sent = true;
    {
        Sending notice(this);
        BusyGuard busy;
        notice.move((width() - notice.width()) / 2, 120);
        notice.show();
        // The notice is on the screen before the transmission blocks the
        // thread, then the wait cursor. In that order: a VNC viewer is sent
        // one update for each it asks for, and the notice matters more.
        BusyGuard::drawNow();
        busy.showWaitCursor();

        if (shown && !isVisible()) {
            // Closed meanwhile (the system asked the panel to end): nothing
            // is sent.
        } else if (const std::optional<QByteArray> path = devicePath(IRDevice->text())) {
            NoticeProgress progress(notice);
            setIrDevice(path->constData());
            setIrProgress(&progress);
            sent = sendIrCommand(code);
            setIrProgress(nullptr);
            if (!sent)
                reason = QString::fromLocal8Bit(irFailureText(path->toStdString(), lastIrResult(), &translatedFragment));
        } else {
            const QByteArray typed = IRDevice->text().toUtf8();
            reason = QString::fromStdString(printable(std::string_view(typed.constData(), static_cast<std::size_t>(typed.size()))))
                     + QStringLiteral(": ") + tr("the device path cannot be used as a file name");
            sent = false;
        }
        busy.discardPendingInput();
        notice.hide();
    }

    if (!sent)
        showFailure(reason);
    sending = false;
}

void MibbetImpl::showFailure(const QString& reason)
{
    // The title, text and single default OK button stay as they always
    // were; the reason goes below them.
    PanelMessageBox box(QMessageBox::Warning, QStringLiteral("Send Failed"),
                        QStringLiteral("<qt>Couldn't open serial device for writing or write failed."), QMessageBox::Ok,
                        this);
    box.setDefaultButton(QMessageBox::Ok);
    box.setInformativeText(reason);
    // A typed path is no markup.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    box.exec();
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
