/*
 * Takes the transmitter's place for the panel and records what it is asked to do in one global
 * object. Delay, device and send calls go into a single list, so a test can check their order as
 * well as their values. A send captures the notice and cursor, runs the test's hook and then
 * answers from the stored result, which lastIrResult() also returns.
 */
#include "fake_transmitter.h"

#include "ir/transmitter.h"
#include "sending.h"

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QWidget>

FakeTransmitter fakeTransmitter;

QList<FakeCall> FakeTransmitter::callsOf(FakeCall::Kind kind) const
{
    QList<FakeCall> found;
    for (const FakeCall& call : calls) {
        if (call.kind == kind)
            found << call;
    }
    return found;
}

void setIrDelay(int ms)
{
    fakeTransmitter.calls << FakeCall{FakeCall::Delay, ms, {}, {}};
}

void setIrDevice(const char* path)
{
    fakeTransmitter.calls << FakeCall{FakeCall::Device, 0, QByteArray(path), {}};
}

bool sendIrCommand(int code)
{
    NoticeSnapshot snapshot;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        const QList<Sending*> notices = top->findChildren<Sending*>();
        // The count adds up over all top-level windows, while text, position and visibility come
        // from the last window that has a notice.
        snapshot.notices += static_cast<int>(notices.size());
        if (!notices.isEmpty()) {
            snapshot.visible = notices.first()->isVisible();
            snapshot.position = notices.first()->pos();
            snapshot.text = notices.first()->TextLabel1->text();
        }
    }
    snapshot.waitCursor = QApplication::overrideCursor() != nullptr
                          && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    fakeTransmitter.calls << FakeCall{FakeCall::Send, code, {}, snapshot};
    // The call is already in the list when the hook runs, and a result the hook changes is the one
    // returned.
    if (fakeTransmitter.duringSend)
        fakeTransmitter.duringSend();
    return fakeTransmitter.result.ok();
}

void setIrProgress(IrProgress* progress)
{
    fakeTransmitter.progress = progress;
}

IrResult lastIrResult()
{
    return fakeTransmitter.result;
}
