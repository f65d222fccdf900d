// The panel in German: started like the program, under a German locale,
// it finds its translation where the program's install keeps it.

#include "message_box.h"
#include "mibbetimpl.h"
#include "sending.h"

#include <qpeapplication.h>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTranslator>

// Qt Test runs these slots in the order they are declared, and the slot ending in _data fills the
// table for the one it is named after. The tests build their own panels and share just the locale
// and the application object that main() sets up, so the process has to be started under a German
// locale.
class TestTranslation : public QObject
{
    Q_OBJECT

private slots:
    void runsUnderAGermanLocale();
    void everyTextHasATranslation_data();
    void everyTextHasATranslation();
    void panelShowsGermanTexts();
    void noticeShowsGermanText();
    void failureBoxStaysUntranslated();
    void failureReasonIsGermanWhereItIsOurs();
};

void TestTranslation::runsUnderAGermanLocale()
{
    // A default QLocale takes its language from the environment. When that is not German, this
    // check names the cause, while the tests below would just report wrong texts.
    QCOMPARE(QLocale().language(), QLocale::German);
}

void TestTranslation::everyTextHasATranslation_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    const char* panel[] = {"Mibbet", "Basic Commands", "Name", "Sing", "Party", "Sleep", "Dance", "Sneeze",
                           "Delay (ms)", "Other Commands",
                           "The serial port that Mibbet should use, normally /dev/ttyS2 or /dev/ttySA2", "Send",
                           "IR Port Device", "/dev/ttyS2"};
    // Each text is both the row's name and its lookup key. The context comes first because Qt
    // files translations by context, so an entry under "Sending" would not answer for "Mibbet".
    for (const char* text : panel)
        QTest::newRow(text) << "Mibbet" << text;
    QTest::newRow("Form1") << "Sending" << "Form1";
    QTest::newRow("Sending, please wait...") << "Sending" << "Sending, please wait...";
    QTest::newRow("Waiting for the device...") << "Sending" << "Waiting for the device...";
    // The %1, %2 and %3 markers stay in the keys, since arguments are filled in after the
    // translated pattern has been found.
    for (const char* text : {"empty device path", "device path is longer than %1 bytes", "command code out of range",
                             "it is a FIFO and nothing is reading it",
                             "is a regular file that holds other data; not writing to it",
                             "device is busy: another program is sending to it", "cannot lock the device: %1",
                             "write failed after %1 of %2 frames: %3",
                             "write failed after %1 of %2 frames: device is not taking data"})
        QTest::newRow(text) << "IrFailure" << text;
}

void TestTranslation::everyTextHasATranslation()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QTranslator german;
    // This translator is loaded by hand and not installed, so the test asks the German file
    // itself.
    QVERIFY(german.load(QLocale(), QStringLiteral("mibbet"), QStringLiteral("_"), QPEApplication::translationsPath()));
    // A missing entry comes back empty here. Asking through tr() would return the English source
    // text and hide the gap.
    QVERIFY(!german.translate(context.toLatin1(), source.toLatin1()).isEmpty());
}

void TestTranslation::panelShowsGermanTexts()
{
    Mibbet panel;
    QCOMPARE(panel.DanceButtonBase->text(), QStringLiteral("Tanzen"));
    QCOMPARE(panel.SneezeButtonBase->text(), QStringLiteral("Niesen"));
    QCOMPARE(panel.MiscSendBase->text(), QStringLiteral("Senden"));
    QCOMPARE(panel.ButtonGroup2->title(), QStringLiteral("Grundbefehle"));
    QCOMPARE(panel.GroupBox9->title(), QStringLiteral("Weitere Befehle"));
    QCOMPARE(panel.GroupBox20->title(), QStringLiteral("Pause (ms)"));
    // The path the transmitter starts with stays what it is.
    QCOMPARE(panel.IRDevice->text(), QStringLiteral("/dev/ttyS2"));
}

void TestTranslation::noticeShowsGermanText()
{
    Sending notice;
    QCOMPARE(notice.TextLabel1->text(), QStringLiteral("Senden, bitte warten..."));
}

void TestTranslation::failureBoxStaysUntranslated()
{
    MibbetImpl panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // A path that does not exist makes the open fail, which brings up the failure box.
    panel.IRDevice->setText(QStringLiteral("/nonexistent/ttyS9"));
    QString title;
    QString text;
    // This has to be in place before the click that raises the box. Title and text are copied out
    // inside the callback, so the checks below do not depend on the box still being there.
    const MessageBoxAnswer answer([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
    });
    QTest::mouseClick(panel.SleepButtonBase, Qt::LeftButton);
    QVERIFY(answer.answered());
    QCOMPARE(title, QStringLiteral("Send Failed"));
    QCOMPARE(text, QStringLiteral("<qt>Couldn't open serial device for writing or write failed."));
}

void TestTranslation::failureReasonIsGermanWhereItIsOurs()
{
    MibbetImpl panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QString reason;
    // The two devices fail in different ways: /dev/full opens but refuses the write with a system
    // error, while the empty path gives a reason with no system words in it.
    for (const char* device : {"/dev/full", ""}) {
        panel.IRDevice->setText(QString::fromLatin1(device));
        panel.SpinBox7->setValue(40);
        // A new answer for each pass makes answered() speak for this click and not for the one
        // before.
        const MessageBoxAnswer answer([&](QMessageBox* box) { reason = box->informativeText(); });
        QTest::mouseClick(panel.SleepButtonBase, Qt::LeftButton);
        QVERIFY(answer.answered());
        // No English fragment of ours beside the system's own words.
        QVERIFY2(!reason.contains(QStringLiteral("write failed")) && !reason.contains(QStringLiteral("empty device")),
                 qPrintable(reason));
        // For /dev/full just the start is compared, because the system's own wording follows the
        // last colon. "0 von 12" means that the very first frame failed.
        if (*device != '\0')
            QVERIFY2(reason.startsWith(QStringLiteral("/dev/full: Schreiben nach 0 von 12 Rahmen fehlgeschlagen: ")),
                     qPrintable(reason));
        else
            QCOMPARE(reason, QStringLiteral("leerer Gerätepfad"));
    }
}

int main(int argc, char** argv)
{
    // Started as the program is, so that the application object looks for
    // the program's translations.
    QCoreApplication::setApplicationName(QStringLiteral("mibbet"));
    // The application object has to exist before a test builds a widget, and the name above has to
    // be set before it.
    QPEApplication app(argc, argv, QPEApplication::Type::GuiClient);
    TestTranslation test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_translation.moc"
