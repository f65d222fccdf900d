#ifndef MIBBET_TESTS_FAKE_TRANSMITTER_H
#define MIBBET_TESTS_FAKE_TRANSMITTER_H

#include "ir/transmitter.h"

#include <QList>

#include <functional>
#include <QPoint>
#include <QString>

// A double of the transmitter's three functions. It records each call and,
// inside sendIrCommand(), what the panel shows at that moment.
struct NoticeSnapshot {
    int notices = 0;       // Sending widgets under the panel
    bool visible = false;  // the (first) notice is visible
    QPoint position;
    QString text;
    bool waitCursor = false; // the application shows the wait cursor
};

struct FakeCall {
    enum Kind { Delay, Device, Send } kind;
    int value = 0;           // delay or code
    QByteArray device;       // for Device
    NoticeSnapshot notice;   // for Send
};

struct FakeTransmitter {
    QList<FakeCall> calls;
    IrResult result{IrStep::Done, 0, 12, 0};
    std::function<void()> duringSend; // runs inside sendIrCommand()
    IrProgress* progress = nullptr;   // what the panel set

    void reset()
    {
        calls.clear();
        succeed();
        duringSend = nullptr;
    }
    void succeed() { result = IrResult{IrStep::Done, 0, 12, 0}; }
    void fail(IrStep step = IrStep::Access, int error = 2) { result = IrResult{step, error, 0, 0}; }
    QList<FakeCall> callsOf(FakeCall::Kind kind) const;
};

extern FakeTransmitter fakeTransmitter;

#endif
