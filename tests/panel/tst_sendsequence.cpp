// What the panel does around a transmission, seen from inside the blocking
// call through a double of the transmitter.

#include "fake_transmitter.h"
#include "button_table.h"
#include "message_box.h"
#include "mibbetimpl.h"
#include "sending.h"

#include <QLineEdit>
#include <QMetaMethod>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

class TestSendSequence : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void buttonsSendTheirCodes_data();
    void buttonsSendTheirCodes();
    void sendUsesTheCommandSpinBox();
    void noticeShownOverTheOtherCommandsBoxWhileTransmitting();
    void deviceFieldHandedOverJustBeforeSending();
    void deviceTextUsedExactlyAsTyped();
    void failureHidesNoticeThenShowsOneOkBox();
    void textLatin1CannotHoldFailsWithoutTransmitting();
    void delayReachesTransmitterAtTheMomentOfChange();
    void metaObjectNamesAndSlotOrder();

private:
    void showPanel(MibbetImpl& panel);
};

void TestSendSequence::init()
{
    fakeTransmitter.reset();
}

void TestSendSequence::cleanup()
{
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestSendSequence::showPanel(MibbetImpl& panel)
{
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
}

void TestSendSequence::buttonsSendTheirCodes_data()
{
    addButtonCodeRows();
}

void TestSendSequence::buttonsSendTheirCodes()
{
    QFETCH(QString, button);
    QFETCH(int, code);
    MibbetImpl panel;
    showPanel(panel);
    QTest::mouseClick(panel.findChild<QPushButton*>(button), Qt::LeftButton);
    const QList<FakeCall> sends = fakeTransmitter.callsOf(FakeCall::Send);
    QCOMPARE(sends.size(), 1);
    QCOMPARE(sends.first().value, code);
}

void TestSendSequence::sendUsesTheCommandSpinBox()
{
    MibbetImpl panel;
    showPanel(panel);
    QList<int> sent;
    for (const int value : {15, 3}) {
        panel.MiscSpinBase->setValue(value);
        QTest::mouseClick(panel.MiscSendBase, Qt::LeftButton);
        sent << fakeTransmitter.callsOf(FakeCall::Send).last().value;
    }
    QCOMPARE(sent, (QList<int>{15, 3}));
}

void TestSendSequence::noticeShownOverTheOtherCommandsBoxWhileTransmitting()
{
    MibbetImpl panel;
    showPanel(panel);
    QTest::mouseClick(panel.DanceButtonBase, Qt::LeftButton);

    const QList<FakeCall> sends = fakeTransmitter.callsOf(FakeCall::Send);
    QCOMPARE(sends.size(), 1);
    const NoticeSnapshot& during = sends.first().notice;
    QCOMPARE(during.notices, 1);
    QVERIFY(during.visible);
    QCOMPARE(during.position, QPoint(40, 120));
    QCOMPARE(during.text, QStringLiteral("Sending, please wait..."));

    QVERIFY(panel.findChildren<Sending*>().isEmpty());
}

void TestSendSequence::deviceFieldHandedOverJustBeforeSending()
{
    MibbetImpl panel;
    showPanel(panel);
    panel.IRDevice->setText(QStringLiteral("/dev/ttySA2"));
    QTest::mouseClick(panel.SingButtonBase, Qt::LeftButton);
    QCOMPARE(fakeTransmitter.calls.size(), 2);
    QCOMPARE(fakeTransmitter.calls[0].kind, FakeCall::Device);
    QCOMPARE(fakeTransmitter.calls[0].device, QByteArray("/dev/ttySA2"));
    QCOMPARE(fakeTransmitter.calls[1].kind, FakeCall::Send);
    QCOMPARE(fakeTransmitter.calls[1].value, 6);
}

void TestSendSequence::deviceTextUsedExactlyAsTyped()
{
    MibbetImpl panel;
    showPanel(panel);
    panel.IRDevice->setText(QStringLiteral(" /dev/ttyS2 "));
    QTest::mouseClick(panel.NameButtonBase, Qt::LeftButton);
    panel.IRDevice->setText(QString::fromUtf8("/tmp/caf\u00e9"));
    QTest::mouseClick(panel.NameButtonBase, Qt::LeftButton);

    const QList<FakeCall> devices = fakeTransmitter.callsOf(FakeCall::Device);
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices[0].device, QByteArray(" /dev/ttyS2 "));
    QCOMPARE(devices[1].device, QByteArray("/tmp/caf\xe9"));
}

void TestSendSequence::failureHidesNoticeThenShowsOneOkBox()
{
    MibbetImpl panel;
    showPanel(panel);
    fakeTransmitter.result = false;

    bool seen = false;
    int visibleNotices = -1;
    answerNextMessageBox([&](QMessageBox* box) {
        seen = true;
        visibleNotices = 0;
        for (const Sending* notice : panel.findChildren<Sending*>())
            visibleNotices += notice->isVisible() ? 1 : 0;
        QCOMPARE(box->parentWidget(), &panel);
        QVERIFY(box->isModal());
        QCOMPARE(box->windowTitle(), QStringLiteral("Send Failed"));
        QCOMPARE(box->text(), QStringLiteral("<qt>Couldn't open serial device for writing or write failed."));
        QCOMPARE(box->icon(), QMessageBox::Warning);
        QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::Ok));
    });
    QTest::mouseClick(panel.SingButtonBase, Qt::LeftButton);
    QVERIFY(seen);
    QCOMPARE(visibleNotices, 0);
    QVERIFY(panel.findChildren<Sending*>().isEmpty());

    // Usable again, and nothing was retried on its own.
    QCOMPARE(fakeTransmitter.callsOf(FakeCall::Send).size(), 1);
    fakeTransmitter.result = true;
    QTest::mouseClick(panel.DanceButtonBase, Qt::LeftButton);
    QCOMPARE(fakeTransmitter.callsOf(FakeCall::Send).size(), 2);
    QCOMPARE(fakeTransmitter.callsOf(FakeCall::Send).last().value, 9);
}

void TestSendSequence::textLatin1CannotHoldFailsWithoutTransmitting()
{
    MibbetImpl panel;
    showPanel(panel);
    for (const QString& text : {QString::fromUtf8("/dev/tty\u20ac"), QStringLiteral("/dev/tty") + QChar(0) + QStringLiteral("S2")}) {
        panel.IRDevice->setText(text);
        bool seen = false;
        answerNextMessageBox([&](QMessageBox* box) {
            seen = true;
            QCOMPARE(box->windowTitle(), QStringLiteral("Send Failed"));
        });
        QTest::mouseClick(panel.DanceButtonBase, Qt::LeftButton);
        QVERIFY(seen);
    }
    QVERIFY(fakeTransmitter.calls.isEmpty());
}

void TestSendSequence::delayReachesTransmitterAtTheMomentOfChange()
{
    MibbetImpl panel;
    QVERIFY(fakeTransmitter.calls.isEmpty()); // building the panel sets nothing
    panel.SpinBox7->setValue(300);
    QCOMPARE(fakeTransmitter.calls.size(), 1);
    QCOMPARE(fakeTransmitter.calls[0].kind, FakeCall::Delay);
    QCOMPARE(fakeTransmitter.calls[0].value, 300);
    panel.SpinBox7->stepDown();
    QCOMPARE(fakeTransmitter.calls.last().value, 290);
    QVERIFY(fakeTransmitter.callsOf(FakeCall::Send).isEmpty());
}

void TestSendSequence::metaObjectNamesAndSlotOrder()
{
    const QMetaObject& meta = MibbetImpl::staticMetaObject;
    QCOMPARE(meta.className(), "MibbetImpl");
    QCOMPARE(meta.superClass()->className(), "Mibbet");
    QList<QByteArray> names;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        QCOMPARE(meta.method(i).methodType(), QMetaMethod::Slot);
        QCOMPARE(meta.method(i).access(), QMetaMethod::Public);
        names << meta.method(i).methodSignature();
    }
    QCOMPARE(names, (QList<QByteArray>{"doCmd()", "doDance()", "doName()", "doParty()", "doSing()", "doSleep()",
                                       "doSneeze()", "setCmd(int)", "setTimeout(int)"}));
}

QTEST_MAIN(TestSendSequence)
#include "tst_sendsequence.moc"
