// What the panel does around a transmission, seen from inside the blocking
// call through a double of the transmitter.

#include "fake_transmitter.h"
#include "button_table.h"
#include "message_box.h"
#include "mibbetimpl.h"
#include "sending.h"
#include "ports/serial_ports.h"

#include <QAbstractItemModel>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

// Drives a panel through clicks, key presses and setters, then reads back from fakeTransmitter
// which device, delay and send calls arrived, in what order, and what the screen looked like
// during a send. The fake is shared by all the tests, so init() empties it before each test or
// data row. A click returns only after the send it starts has ended, so the records can be checked
// straight away. A failing send opens a modal box inside that click, so the MessageBoxAnswer that
// deals with it has to exist before the click.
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
    void textNoFileNameCanHoldFailsWithoutTransmitting();
    void failureBoxGivesTheReasonBelowTheFixedText();
    void inputDuringASendIsDroppedNotReplayedOrNested();
    void keysSendOnlyWhatTheFocusedControlStandsFor_data();
    void keysSendOnlyWhatTheFocusedControlStandsFor();
    void noButtonIsTheDefaultAndEscapeStillCloses();
    void delayReachesTransmitterAtTheMomentOfChange();
    void deviceFieldOffersTheSerialPortsAsCompletions();
    void metaObjectNamesAndSlotOrder();

private:
    void showPanel(MibbetImpl& panel);
};

void TestSendSequence::init()
{
    // Several tests count calls from zero, so records left by an earlier row would break them.
    fakeTransmitter.reset();
}

void TestSendSequence::cleanup()
{
    // The panels are locals of the tests and are gone by now, so a window found here, even a
    // hidden one, was left behind.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestSendSequence::showPanel(MibbetImpl& panel)
{
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
}

void TestSendSequence::buttonsSendTheirCodes_data()
{
    // The rows have to fill the columns fetched below: "button", the object name of a QPushButton,
    // and "code", the int expected to be sent.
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
    // Exactly one: a button wired up twice would send the right code and still fail here.
    QCOMPARE(sends.size(), 1);
    QCOMPARE(sends.first().value, code);
}

void TestSendSequence::sendUsesTheCommandSpinBox()
{
    MibbetImpl panel;
    showPanel(panel);
    QList<int> sent;
    // Going from 15 down to 3 on the same panel shows that the box is read at every click, not
    // remembered from the first one.
    for (const int value : {15, 3}) {
        panel.MiscSpinBase->setValue(value);
        QTest::mouseClick(panel.MiscSendBase, Qt::LeftButton);
        // Calls pile up over the loop, so the last one belongs to the click just made.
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
    // The snapshot dates from inside the send. By the time the click returns, the notice itself
    // can no longer be inspected.
    const NoticeSnapshot& during = sends.first().notice;
    QCOMPARE(during.notices, 1);
    QVERIFY(during.visible);
    QCOMPARE(during.position, QPoint(40, 120));
    QCOMPARE(during.text, QStringLiteral("Sending, please wait..."));

    // The notice must be gone from the panel's children, not just hidden, or one more would pile
    // up with each send.
    QVERIFY(panel.findChildren<Sending*>().isEmpty());
}

void TestSendSequence::deviceFieldHandedOverJustBeforeSending()
{
    MibbetImpl panel;
    showPanel(panel);
    panel.IRDevice->setText(QStringLiteral("/dev/ttySA2"));
    QTest::mouseClick(panel.SingButtonBase, Qt::LeftButton);
    // Two calls in all, both from the click: setText() alone hands nothing over. The device has to
    // come first, or the send would go to the previous one.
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
    // The blanks at both ends must survive, since a file name may contain them.
    panel.IRDevice->setText(QStringLiteral(" /dev/ttyS2 "));
    QTest::mouseClick(panel.NameButtonBase, Qt::LeftButton);
    panel.IRDevice->setText(QString::fromUtf8("/tmp/caf\u00e9"));
    QTest::mouseClick(panel.NameButtonBase, Qt::LeftButton);

    // Each click records a device call and a send. Filtering by kind leaves one entry per click,
    // in click order.
    const QList<FakeCall> devices = fakeTransmitter.callsOf(FakeCall::Device);
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices[0].device, QByteArray(" /dev/ttyS2 "));
    // In the file system's encoding (UTF-8), not Latin-1.
    QCOMPARE(devices[1].device, QByteArray("/tmp/caf\xc3\xa9"));
}

void TestSendSequence::failureHidesNoticeThenShowsOneOkBox()
{
    MibbetImpl panel;
    showPanel(panel);
    // Stays in force until succeed() is called further down.
    fakeTransmitter.fail();

    bool seen = false;
    // Starts at -1, so a handler that never ran can't pass for one that counted zero visible
    // notices.
    int visibleNotices = -1;
    // Runs while the box is open, inside the mouseClick() below. A QCOMPARE that fails in here
    // leaves only the lambda, so the results needed later are kept in outer variables.
    const MessageBoxAnswer answer([&](QMessageBox* box) {
        seen = true;
        visibleNotices = 0;
        // A notice that still exists at this point is acceptable as long as it is hidden. Only
        // after the click must there be none.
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
    QVERIFY(answer.answered());
    QVERIFY(seen);
    QCOMPARE(visibleNotices, 0);
    QVERIFY(panel.findChildren<Sending*>().isEmpty());

    // Usable again, and nothing was retried on its own.
    QCOMPARE(fakeTransmitter.callsOf(FakeCall::Send).size(), 1);
    fakeTransmitter.succeed();
    QTest::mouseClick(panel.DanceButtonBase, Qt::LeftButton);
    // The failed send counts too: one for Sing, one for Dance.
    QCOMPARE(fakeTransmitter.callsOf(FakeCall::Send).size(), 2);
    QCOMPARE(fakeTransmitter.callsOf(FakeCall::Send).last().value, 9);
}

void TestSendSequence::textNoFileNameCanHoldFailsWithoutTransmitting()
{
    MibbetImpl panel;
    showPanel(panel);
    // A high surrogate without its partner has no valid UTF-8 form. A NUL ends a path for the
    // system, so the second text would be cut to "/dev/tty" and name another file.
    const QString loneSurrogate = QStringLiteral("/dev/tty") + QChar(0xD800);
    const QString embeddedNul = QStringLiteral("/dev/tty") + QChar(0) + QStringLiteral("S2");
    // Each round builds its own answer and an empty reason, so the second text can't pass on the
    // first one's result.
    for (const QString& text : {loneSurrogate, embeddedNul}) {
        panel.IRDevice->setText(text);
        QString reason;
        const MessageBoxAnswer answer([&](QMessageBox* box) {
            QCOMPARE(box->windowTitle(), QStringLiteral("Send Failed"));
            reason = box->informativeText();
        });
        QTest::mouseClick(panel.DanceButtonBase, Qt::LeftButton);
        QVERIFY(answer.answered());
        // Only the ending is compared, because the part before it repeats a text that can't be
        // represented faithfully.
        QVERIFY2(reason.endsWith(QStringLiteral(": the device path cannot be used as a file name")), qPrintable(reason));
    }
    // Covers every kind of call: the unusable path must not even be handed over as a device.
    QVERIFY(fakeTransmitter.calls.isEmpty());
}

void TestSendSequence::failureBoxGivesTheReasonBelowTheFixedText()
{
    MibbetImpl panel;
    showPanel(panel);
    // The tag is there on purpose: read as rich text, it would vanish from the message and turn
    // the rest bold.
    panel.IRDevice->setText(QStringLiteral("/dev/<b>ttyS2"));
    fakeTransmitter.fail(IrStep::Write, EIO);
    fakeTransmitter.result.framesWritten = 3;
    QString reason;
    // Starts as the wrong answer, so the final comparison also fails if the label is not found.
    Qt::TextFormat format = Qt::RichText;
    const MessageBoxAnswer answer([&](QMessageBox* box) {
        QCOMPARE(box->text(), QStringLiteral("<qt>Couldn't open serial device for writing or write failed."));
        reason = box->informativeText();
        // The name is one Qt gives internally to the label that holds the informative text.
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            format = label->textFormat();
    });
    QTest::mouseClick(panel.PartyButtonBase, Qt::LeftButton);
    QVERIFY(answer.answered());
    QCOMPARE(reason, QStringLiteral("/dev/<b>ttyS2: write failed after 3 of 12 frames: Input/output error"));
    // A typed path is shown as typed, never read as markup.
    QCOMPARE(format, Qt::PlainText);
}

void TestSendSequence::inputDuringASendIsDroppedNotReplayedOrNested()
{
    MibbetImpl panel;
    showPanel(panel);
    // Called from within the send, while the panel is still busy.
    fakeTransmitter.duringSend = [&] {
        fakeTransmitter.duringSend = nullptr;
        // Taps and a key press queued while the thread is blocked, as the
        // window system would deliver them once it is free.
        for (QWidget* button : {static_cast<QWidget*>(panel.SingButtonBase), static_cast<QWidget*>(panel.SleepButtonBase)}) {
            const QPointF centre = QRectF(button->rect()).center();
            // A click takes a press and a release on the same button. postEvent() takes ownership
            // of the events, hence the plain new.
            QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, centre, button->mapToGlobal(centre),
                                                                Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
            // The left button caused this event but is no longer held, so it is named first and
            // the held buttons are given as none.
            QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, centre,
                                                                button->mapToGlobal(centre), Qt::LeftButton,
                                                                Qt::NoButton, Qt::NoModifier));
        }
        QCoreApplication::postEvent(panel.DanceButtonBase, new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")));
        QCoreApplication::postEvent(panel.DanceButtonBase, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")));
        // Typing into the device field is input too.
        QCoreApplication::postEvent(panel.IRDevice, new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x")));
        // And a click that reaches the slot directly: no send inside a send.
        panel.NameButtonBase->click();
    };
    QTest::mouseClick(panel.DanceButtonBase, Qt::LeftButton);
    // Lets the event loop deliver whatever is still queued. Without this wait, a replayed tap
    // would arrive after the checks and go unnoticed.
    QTest::qWait(50);
    QList<FakeCall> sends = fakeTransmitter.callsOf(FakeCall::Send);
    // Two taps, a space on Dance and a direct click() were tried, yet only the outer send may be
    // recorded.
    QCOMPARE(sends.size(), 1);
    QCOMPARE(sends.first().value, 9);
    QVERIFY(sends.first().notice.waitCursor);
    // The wait cursor seen during the send must have been taken off again.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    // Still the default text: the queued x did not get through.
    QCOMPARE(panel.IRDevice->text(), QStringLiteral("/dev/ttyS2"));

    // Once the send has finished, a tap works as usual.
    QTest::mouseClick(panel.SingButtonBase, Qt::LeftButton);
    // Fetched again because the list is a copy and doesn't grow with later calls.
    sends = fakeTransmitter.callsOf(FakeCall::Send);
    QCOMPARE(sends.size(), 2);
    QCOMPARE(sends.last().value, 6);
}

void TestSendSequence::keysSendOnlyWhatTheFocusedControlStandsFor_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("key");
    // Zero is a real code, expected for Send with its box untouched, so "nothing" needs a negative
    // value.
    QTest::addColumn<int>("sends"); // the code sent, -1 for nothing
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        const char* name = key == Qt::Key_Return ? "Return" : "Enter";
        QTest::addRow("%s in the device field", name) << "IRDevice" << key << -1;
        QTest::addRow("%s in the delay box", name) << "SpinBox7" << key << -1;
        // The 12 is what the test types into the box before pressing the key.
        QTest::addRow("%s in the code box", name) << "MiscSpinBase" << key << 12;
        QTest::addRow("%s on Sneeze", name) << "SneezeButtonBase" << key << 14;
        QTest::addRow("%s on Send", name) << "MiscSendBase" << key << 0;
    }
    QTest::addRow("Space on Party") << "PartyButtonBase" << int(Qt::Key_Space) << 5;
}

void TestSendSequence::keysSendOnlyWhatTheFocusedControlStandsFor()
{
    QFETCH(QString, control);
    QFETCH(int, key);
    QFETCH(int, sends);
    MibbetImpl panel;
    showPanel(panel);
    // A widget has keyboard focus only while its window is active.
    panel.activateWindow();
    QWidget* widget = panel.findChild<QWidget*>(control);
    widget->setFocus();
    // Focus may rest on the control itself or on an editor inside it, as a spin box has, so both
    // are accepted.
    QVERIFY(QTest::qWaitFor([&] { return widget->hasFocus() || widget->isAncestorOf(QApplication::focusWidget()); }));
    if (control == QLatin1String("MiscSpinBase")) {
        // Typed, not yet confirmed: Return takes the typed value and sends it.
        QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
        // Replaces the text just selected with Ctrl+A instead of being added to it.
        QTest::keyClicks(widget, QStringLiteral("12"));
    }
    // Sent to the widget that really holds the focus, as the window system would do.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    const QList<FakeCall> sent = fakeTransmitter.callsOf(FakeCall::Send);
    if (sends < 0) {
        QVERIFY(sent.isEmpty());
    } else {
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().value, sends);
    }
    // Return and Enter must not close the panel either.
    QVERIFY(panel.isVisible());
}

void TestSendSequence::noButtonIsTheDefaultAndEscapeStillCloses()
{
    MibbetImpl panel;
    showPanel(panel);
    panel.IRDevice->setFocus();
    for (const QPushButton* button : panel.findChildren<QPushButton*>()) {
        QVERIFY2(!button->isDefault(), qPrintable(button->objectName()));
        // An autoDefault button can become a dialog's default one, and then Return in a text field
        // would press it and transmit.
        QVERIFY2(!button->autoDefault(), qPrintable(button->objectName()));
    }
    // Sent to the field, which has to let the key pass up to the panel.
    QTest::keyClick(panel.IRDevice, Qt::Key_Escape);
    QVERIFY(!panel.isVisible());
    QVERIFY(fakeTransmitter.callsOf(FakeCall::Send).isEmpty());
}

void TestSendSequence::delayReachesTransmitterAtTheMomentOfChange()
{
    MibbetImpl panel;
    QVERIFY(fakeTransmitter.calls.isEmpty()); // building the panel sets nothing
    // Setting the value from code signals a change just as the arrows do, so the panel needn't be
    // shown.
    panel.SpinBox7->setValue(300);
    QCOMPARE(fakeTransmitter.calls.size(), 1);
    QCOMPARE(fakeTransmitter.calls[0].kind, FakeCall::Delay);
    QCOMPARE(fakeTransmitter.calls[0].value, 300);
    panel.SpinBox7->stepDown();
    // One step is 10, so 300 goes to 290, reported without any send in between.
    QCOMPARE(fakeTransmitter.calls.last().value, 290);
    QVERIFY(fakeTransmitter.callsOf(FakeCall::Send).isEmpty());
}

void TestSendSequence::deviceFieldOffersTheSerialPortsAsCompletions()
{
    MibbetImpl panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // Looked for once the person comes to the field, not at start.
    QVERIFY(panel.IRDevice->completer() == nullptr);
    panel.activateWindow();
    panel.IRDevice->setFocus(Qt::MouseFocusReason);
    // Polled, because activation and focus may arrive only after some turns of the event loop.
    QTRY_VERIFY(panel.IRDevice->completer() != nullptr);
    QCompleter* completer = panel.IRDevice->completer();
    // In the field itself: no list window that a tap beside it would close.
    QCOMPARE(completer->completionMode(), QCompleter::InlineCompletion);
    QStringList expected;
    // The expected list comes from the same search, so the test holds on any machine, even one
    // without ports, where both lists are empty.
    for (const SerialPort& port : findSerialPorts()) {
        expected << QString::fromStdString(port.device);
        // An alias directly follows its own device, and a port without one adds a single entry.
        if (!port.alias.empty())
            expected << QString::fromStdString(port.alias);
    }
    QStringList offered;
    // Reads the whole model, not just the entries that match the text in the field.
    for (int row = 0; row < completer->model()->rowCount(); ++row)
        offered << completer->model()->index(row, 0).data().toString();
    QCOMPARE(offered, expected);
    // Still a plain field with its default text.
    QCOMPARE(panel.IRDevice->text(), QStringLiteral("/dev/ttyS2"));
}

void TestSendSequence::metaObjectNamesAndSlotOrder()
{
    const QMetaObject& meta = MibbetImpl::staticMetaObject;
    QCOMPARE(meta.className(), "MibbetImpl");
    QCOMPARE(meta.superClass()->className(), "Mibbet");
    QList<QByteArray> names;
    // Starting at the offset skips the methods inherited from Mibbet and its bases.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        QCOMPARE(meta.method(i).methodType(), QMetaMethod::Slot);
        QCOMPARE(meta.method(i).access(), QMetaMethod::Public);
        names << meta.method(i).methodSignature();
    }
    // The order counts as well: moving, adding or renaming a slot fails here. Signatures carry
    // parameter types without names.
    QCOMPARE(names, (QList<QByteArray>{"doCmd()", "doDance()", "doName()", "doParty()", "doSing()", "doSleep()",
                                       "doSneeze()", "setCmd(int)", "setTimeout(int)"}));
}

QTEST_MAIN(TestSendSequence)
#include "tst_sendsequence.moc"
