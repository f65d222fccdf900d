// Every text of the panel and the notice fits the widget that shows it, in
// English and in every shipped translation: font metrics against geometry.
// Run on the desktop's platform and on one that draws the screen itself
// (VNC), which has no desktop to give it a style and a font.

#include "mibbet.h"
#include "sending.h"

#include <qpeapplication.h>

#include <QAbstractButton>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QTranslator>

namespace {

// The texts of root's widgets that are wider than the room they have.
QStringList overflowingTexts(QWidget* root)
{
    QStringList found;
    const auto report = [&](const QWidget* w, const QString& text, int need, int room) {
        if (need > room)
            found << QStringLiteral("%1 \"%2\": %3 px in %4").arg(w->objectName(), text).arg(need).arg(room);
    };
    for (QLabel* label : root->findChildren<QLabel*>())
        report(label, label->text(), label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        report(button, button->text(), button->fontMetrics().horizontalAdvance(button->text()), contents.width());
    }
    for (QGroupBox* box : root->findChildren<QGroupBox*>()) {
        QStyleOptionGroupBox option;
        option.initFrom(box);
        option.text = box->title();
        option.textAlignment = box->alignment();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        option.lineWidth = 1;
        const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
        // The title starts where the style puts it and must end inside the frame.
        report(box, box->title(), label.right() + 1, box->width() - label.left());
    }
    for (QLineEdit* edit : root->findChildren<QLineEdit*>()) {
        if (edit->objectName().startsWith(QLatin1String("qt_")))
            continue; // a spin box's own editor
        const QMargins margins = edit->textMargins();
        const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
        const int room = edit->width() - 2 * frame - margins.left() - margins.right() - 4;
        report(edit, edit->text(), edit->fontMetrics().horizontalAdvance(edit->text()), room);
    }
    return found;
}

} // namespace

class TestTextFit : public QObject
{
    Q_OBJECT

private slots:
    void everyTextFitsItsWidget_data();
    void everyTextFitsItsWidget();
    void platformsWithoutADesktopAreKnown_data();
    void platformsWithoutADesktopAreKnown();
};

void TestTextFit::everyTextFitsItsWidget_data()
{
    QTest::addColumn<QString>("translation"); // empty: the untranslated texts
    QTest::newRow("en") << QString();
    const QDir dir(QPEApplication::translationsPath());
    const QStringList files = dir.entryList({QStringLiteral("mibbet_*.qm")}, QDir::Files);
    QVERIFY2(!files.isEmpty(), qPrintable(dir.path()));
    for (const QString& file : files)
        QTest::newRow(qPrintable(file)) << dir.filePath(file);
}

void TestTextFit::everyTextFitsItsWidget()
{
    QFETCH(QString, translation);
    QTranslator translator;
    if (!translation.isEmpty()) {
        QVERIFY(translator.load(translation));
        QCoreApplication::installTranslator(&translator);
    }
    Mibbet panel;
    Sending notice(&panel);
    panel.show();
    notice.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QStringList overflowing = overflowingTexts(&panel);
    // The notice's other text, while another program holds the device.
    notice.showWaitingForDevice(true);
    overflowing += overflowingTexts(&panel);
    QCoreApplication::removeTranslator(&translator);
    QVERIFY2(overflowing.isEmpty(), qPrintable(overflowing.join(QStringLiteral("; "))));
}

// The platforms that get the desktop's style and font from the application
// itself: those that draw the screen, with or without their options.
void TestTextFit::platformsWithoutADesktopAreKnown_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<bool>("drawsOwnScreen");
    QTest::newRow("linuxfb") << QStringLiteral("linuxfb") << true;
    QTest::newRow("linuxfb rotated") << QStringLiteral("linuxfb:rotation=90") << true;
    QTest::newRow("vnc with size and port") << QStringLiteral("vnc:size=240x320:port=5900") << true;
    QTest::newRow("eglfs") << QStringLiteral("eglfs") << true;
    QTest::newRow("xcb") << QStringLiteral("xcb") << false;
    QTest::newRow("wayland") << QStringLiteral("wayland") << false;
    QTest::newRow("offscreen") << QStringLiteral("offscreen") << false;
    QTest::newRow("a name that only starts like one") << QStringLiteral("vncx") << false;
}

void TestTextFit::platformsWithoutADesktopAreKnown()
{
    QFETCH(QString, platform);
    QFETCH(bool, drawsOwnScreen);
    QCOMPARE(QPEApplication::drawsOwnScreen(platform), drawsOwnScreen);
}

int main(int argc, char** argv)
{
    // Started as the program is, with no translation of its own installed:
    // each row installs the one it checks.
    QCoreApplication::setApplicationName(QStringLiteral("mibbet"));
    qputenv("LANGUAGE", "C");
    qputenv("LC_ALL", "C");
    QPEApplication app(argc, argv, QPEApplication::Type::GuiClient);
    TestTextFit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_textfit.moc"
