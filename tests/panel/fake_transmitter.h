#ifndef MIBBET_TESTS_FAKE_TRANSMITTER_H
#define MIBBET_TESTS_FAKE_TRANSMITTER_H

#include <QList>
#include <QPoint>
#include <QString>

// A double of the transmitter's three functions. It records each call and,
// inside sendIrCommand(), what the panel shows at that moment.
struct NoticeSnapshot {
    int notices = 0;       // Sending widgets under the panel
    bool visible = false;  // the (first) notice is visible
    QPoint position;
    QString text;
};

struct FakeCall {
    enum Kind { Delay, Device, Send } kind;
    int value = 0;           // delay or code
    QByteArray device;       // for Device
    NoticeSnapshot notice;   // for Send
};

struct FakeTransmitter {
    QList<FakeCall> calls;
    bool result = true;

    void reset()
    {
        calls.clear();
        result = true;
    }
    QList<FakeCall> callsOf(FakeCall::Kind kind) const;
};

extern FakeTransmitter fakeTransmitter;

#endif
