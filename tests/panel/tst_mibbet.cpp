// The panel's form as laid out: every control, its place, texts, ranges,
// connections and the stubs the bare form answers with.

#include "mibbet.h"

#include <QApplication>
#include <QFont>
#include <QGroupBox>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <memory>

// Tests the form class alone, without the subclass that sends. Each test builds its own panel on
// the stack, so no state of a panel carries over from one test to the next.
class TestMibbet : public QObject
{
    Q_OBJECT

private slots:
    void widgets_data();
    void widgets();
    void panelCannotBeResized();
    void serialPortTooltipOnOtherCommandsBoxAndDeviceField();
    void metaObjectNamesAndSlotOrder();
    void objectNameFromCaller();
    void bareFormLogsStubs_data();
    void bareFormLogsStubs();
    void initialValuesCallNoSlot();
    void typingInDeviceFieldCallsNothing();
    void sendButtonTakesOverApplicationFont();
    // Qt Test runs this after each test function, and after each data row of one.
    void cleanup();
};

namespace {

// The text a user reads on a control, by its kind. A spin box falls through to the empty string,
// which is why its rows in widgets_data() carry an empty text and a range instead.
QString widgetText(QWidget* w)
{
    if (auto* button = qobject_cast<QPushButton*>(w))
        return button->text();
    if (auto* box = qobject_cast<QGroupBox*>(w))
        return box->title();
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return edit->text();
    return {};
}

} // namespace

// Each row's tag is also the object name that widgets() looks up, so renaming a control means
// changing its tag here. Geometry is relative to the parent named in the row, not to the panel.
void TestMibbet::widgets_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    // Spin boxes only: minimum, maximum, step, value.
    QTest::addColumn<QList<int>>("range");

    const QList<int> none;
    QTest::newRow("ButtonGroup2") << "QGroupBox" << "Mibbet" << QRect(10, 0, 210, 120) << "Basic Commands" << none;
    QTest::newRow("NameButtonBase") << "QPushButton" << "ButtonGroup2" << QRect(10, 80, 89, 30) << "Name" << none;
    QTest::newRow("SingButtonBase") << "QPushButton" << "ButtonGroup2" << QRect(110, 80, 83, 30) << "Sing" << none;
    QTest::newRow("PartyButtonBase") << "QPushButton" << "ButtonGroup2" << QRect(10, 50, 89, 30) << "Party" << none;
    QTest::newRow("SleepButtonBase") << "QPushButton" << "ButtonGroup2" << QRect(110, 20, 83, 30) << "Sleep" << none;
    QTest::newRow("DanceButtonBase") << "QPushButton" << "ButtonGroup2" << QRect(110, 50, 83, 30) << "Dance" << none;
    // Words after the first blank of a tag are a remark and take no part in the lookup.
    QTest::newRow("SneezeButtonBase (off the grid by a pixel)")
        << "QPushButton" << "ButtonGroup2" << QRect(11, 21, 89, 30) << "Sneeze" << none;
    QTest::newRow("GroupBox20") << "QGroupBox" << "Mibbet" << QRect(120, 180, 100, 50) << "Delay (ms)" << none;
    QTest::newRow("SpinBox7") << "QSpinBox" << "GroupBox20" << QRect(20, 20, 58, 25) << ""
                              << QList<int>{40, 300, 10, 70};
    QTest::newRow("GroupBox9") << "QGroupBox" << "Mibbet" << QRect(10, 120, 210, 50) << "Other Commands" << none;
    QTest::newRow("MiscSendBase") << "QPushButton" << "GroupBox9" << QRect(110, 15, 80, 30) << "Send" << none;
    QTest::newRow("MiscSpinBase") << "QSpinBox" << "GroupBox9" << QRect(20, 20, 58, 25) << ""
                                  << QList<int>{0, 15, 1, 0};
    QTest::newRow("GroupBox1") << "QGroupBox" << "Mibbet" << QRect(10, 180, 100, 50) << "IR Port Device" << none;
    QTest::newRow("IRDevice") << "QLineEdit" << "GroupBox1" << QRect(10, 20, 80, 25) << "/dev/ttyS2" << none;
}

void TestMibbet::widgets()
{
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(QList<int>, range);

    Mibbet panel;
    // Cuts the tag at the first blank: "SneezeButtonBase (off the grid by a pixel)" gives
    // "SneezeButtonBase".
    const QString name = QString::fromLatin1(QTest::currentDataTag()).section(QLatin1Char(' '), 0, 0);
    const QList<QWidget*> found = panel.findChildren<QWidget*>(name);
    // The search covers nested children, so a second control of the same name anywhere in the
    // panel fails here. A failed QCOMPARE returns from the test, so first() is not reached with an
    // empty list.
    QCOMPARE(found.size(), 1);
    QWidget* w = found.first();
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    QCOMPARE(w->parentWidget()->objectName(), parentName);
    QCOMPARE(w->geometry(), geometry);
    QCOMPARE(widgetText(w), text);
    if (auto* spin = qobject_cast<QSpinBox*>(w)) {
        // The inner parentheses keep the commas of the braced list from splitting the macro's
        // arguments. Controls other than spin boxes skip this check, so their rows' empty list is
        // not read.
        QCOMPARE((QList<int>{spin->minimum(), spin->maximum(), spin->singleStep(), spin->value()}), range);
    }
}

void TestMibbet::panelCannotBeResized()
{
    Mibbet panel;
    QCOMPARE(panel.size(), QSize(240, 320));
    QCOMPARE(panel.minimumSize(), QSize(240, 320));
    QCOMPARE(panel.maximumSize(), QSize(240, 320));
    QCOMPARE(panel.baseSize(), QSize(240, 320));
    QCOMPARE(panel.windowTitle(), QStringLiteral("Mibbet"));
    // Equal minimum and maximum sizes leave resize() nothing to choose: 400 by 500 is clamped back
    // to 240 by 320.
    panel.resize(400, 500);
    QCOMPARE(panel.size(), QSize(240, 320));
    // All fourteen controls, no more (Qt's own inner widgets aside).
    int controls = 0;
    for (const QWidget* w : panel.findChildren<QWidget*>()) {
        // Qt gives helper widgets, such as the line edit inside a spin box, names that begin with
        // qt_. What remains must match the fourteen rows of widgets_data(), so a new control needs
        // a row there and a higher number here.
        if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
            ++controls;
    }
    QCOMPARE(controls, 14);
}

void TestMibbet::serialPortTooltipOnOtherCommandsBoxAndDeviceField()
{
    Mibbet panel;
    const QString tip = QStringLiteral("The serial port that Mibbet should use, normally /dev/ttyS2 or /dev/ttySA2");
    QCOMPARE(panel.GroupBox9->toolTip(), tip);
    QCOMPARE(panel.IRDevice->toolTip(), tip);
    // The group box around the device field has no tooltip of its own; the text sits on the field
    // and on the Other Commands box.
    QCOMPARE(panel.GroupBox1->toolTip(), QString());
}

void TestMibbet::metaObjectNamesAndSlotOrder()
{
    const QMetaObject& meta = Mibbet::staticMetaObject;
    QCOMPARE(meta.className(), "Mibbet");
    QCOMPARE(meta.superClass()->className(), "QDialog");
    // The order counts as well as the names: moc lists slots as the class declares them, so moving
    // a declaration fails the comparison.
    const QList<QByteArray> expected = {"doCmd()",   "doDance()",  "doName()",   "doParty()",      "doSing()",
                                        "doSleep()", "doSneeze()", "setCmd(int)", "setTimeout(int)"};
    QList<QByteArray> names;
    // Starting at methodOffset() leaves out what QDialog and its bases declare. A signal, or a
    // slot that is not public, fails inside the loop before the names are compared.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        QCOMPARE(m.methodType(), QMetaMethod::Slot);
        QCOMPARE(m.access(), QMetaMethod::Public);
        names << m.methodSignature();
    }
    QCOMPARE(names, expected);
    // The count includes inherited properties and the offset is where the class's own begin, so
    // equal numbers mean that it adds none.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
}

void TestMibbet::objectNameFromCaller()
{
    Mibbet unnamed;
    QCOMPARE(unnamed.objectName(), QStringLiteral("Mibbet"));
    // The second argument becomes the object name and the third makes the dialog modal; without
    // arguments the name is "Mibbet" and the dialog is not modal.
    Mibbet named(nullptr, "Remote", true);
    QCOMPARE(named.objectName(), QStringLiteral("Remote"));
    QVERIFY(named.isModal());
    QVERIFY(!unnamed.isModal());
}

// Pairs each control that is connected to a slot with the warning its stub prints. The text must
// match to the letter, since ignoreMessage() compares a plain string as a whole.
void TestMibbet::bareFormLogsStubs_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("message");
    QTest::newRow("Dance") << "DanceButtonBase" << "Mibbet::doDance(): Not implemented yet!";
    QTest::newRow("Name") << "NameButtonBase" << "Mibbet::doName(): Not implemented yet!";
    QTest::newRow("Party") << "PartyButtonBase" << "Mibbet::doParty(): Not implemented yet!";
    QTest::newRow("Sing") << "SingButtonBase" << "Mibbet::doSing(): Not implemented yet!";
    QTest::newRow("Sleep") << "SleepButtonBase" << "Mibbet::doSleep(): Not implemented yet!";
    QTest::newRow("Sneeze") << "SneezeButtonBase" << "Mibbet::doSneeze(): Not implemented yet!";
    QTest::newRow("Send") << "MiscSendBase" << "Mibbet::doCmd(): Not implemented yet!";
    QTest::newRow("command code") << "MiscSpinBase" << "Mibbet::setCmd(int): Not implemented yet!";
    QTest::newRow("delay") << "SpinBox7" << "Mibbet::setTimeout(int): Not implemented yet!";
}

void TestMibbet::bareFormLogsStubs()
{
    QFETCH(QString, control);
    QFETCH(QString, message);

    Mibbet panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // The expected warning is taken here before failOnWarning() can see it, and the test fails if
    // it never comes. Only one copy is taken, so a slot connected twice fails, as does a warning
    // from another stub.
    QTest::ignoreMessage(QtWarningMsg, message.toLatin1().constData());
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    QWidget* w = panel.findChild<QWidget*>(control);
    QVERIFY(w);
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        QTest::mouseClick(button, Qt::LeftButton);
    } else {
        auto* spin = qobject_cast<QSpinBox*>(w);
        QVERIFY(spin);
        // One step changes the value, 70 to 80 for the delay or 0 to 1 for the code, and that
        // change is what calls the slot.
        spin->stepUp();
    }
}

void TestMibbet::initialValuesCallNoSlot()
{
    // Set before the panel is built, so that a stub called from the constructor is caught too, for
    // instance if SpinBox7 were given its 70 with its slot already connected.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    Mibbet panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
}

void TestMibbet::typingInDeviceFieldCallsNothing()
{
    Mibbet panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    panel.IRDevice->setFocus();
    // With the old text selected, the first key typed replaces "/dev/ttyS2" instead of adding to
    // it.
    panel.IRDevice->selectAll();
    QTest::keyClicks(panel.IRDevice, QStringLiteral("/dev/ttySA2"));
    QCOMPARE(panel.IRDevice->text(), QStringLiteral("/dev/ttySA2"));
}

void TestMibbet::sendButtonTakesOverApplicationFont()
{
    const QFont original = QApplication::font();
    Mibbet panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QCOMPARE(panel.MiscSendBase->font(), panel.NameButtonBase->font());

    QFont bigger = original;
    // Seven points more makes the new size differ from the old one, so the comparison below cannot
    // pass on an unchanged font.
    bigger.setPointSize(original.pointSize() + 7);
    QApplication::setFont(bigger);
    // The macro keeps the event loop running and tries again until the size matches or time runs
    // out, which gives a font change delivered by events time to arrive.
    QTRY_COMPARE(panel.MiscSendBase->font().pointSize(), bigger.pointSize());
    QCOMPARE(panel.NameButtonBase->font().pointSize(), bigger.pointSize());
    // The application font outlives this panel, so it is put back for the tests that follow.
    QApplication::setFont(original);
    QTRY_COMPARE(panel.MiscSendBase->font().pointSize(), original.pointSize());
}

void TestMibbet::cleanup()
{
    // The test's own panel is destroyed by now, so a top-level widget still listed here was left
    // behind by the test.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

// The main() made here creates the QApplication that widgets need. The moc output is included
// below it because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestMibbet)
#include "tst_mibbet.moc"
