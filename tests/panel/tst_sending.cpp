// The busy notice as laid out.

#include "sending.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QTest>

// Pins down how the busy notice is built: its default name, size, child geometry, label text and
// alignment, and what its meta-object reports. Each test makes its own notice, so no state passes
// between them and their order doesn't matter. Frame4 and TextLabel1 are read directly, which ties
// the tests to those members staying accessible.
class TestSending : public QObject
{
    Q_OBJECT

private slots:
    void nullNameGivesSending();
    void layout();
    void labelCentredBothWays();
    void metaObject();
    void childOfTheGivenParent();
};

void TestSending::nullNameGivesSending()
{
    Sending unnamed;
    QCOMPARE(unnamed.objectName(), QStringLiteral("Sending"));
    Sending named(nullptr, "Busy");
    QCOMPARE(named.objectName(), QStringLiteral("Busy"));
}

void TestSending::layout()
{
    Sending notice;
    QCOMPARE(notice.size(), QSize(160, 38));
    QCOMPARE(notice.windowTitle(), QStringLiteral("Form1"));

    QCOMPARE(notice.Frame4->objectName(), QStringLiteral("Frame4"));
    QCOMPARE(notice.Frame4->parentWidget(), &notice);
    QCOMPARE(notice.Frame4->geometry(), QRect(0, 0, 160, 37));
    QCOMPARE(notice.Frame4->frameShape(), QFrame::StyledPanel);
    QCOMPARE(notice.Frame4->frameShadow(), QFrame::Sunken);

    QCOMPARE(notice.TextLabel1->objectName(), QStringLiteral("TextLabel1"));
    QCOMPARE(notice.TextLabel1->parentWidget(), notice.Frame4);
    // Leaves 10 pixels on every side of the 160 by 37 frame: 10 + 140 + 10 across and 10 + 17 + 10
    // down.
    QCOMPARE(notice.TextLabel1->geometry(), QRect(10, 10, 140, 17));
    QCOMPARE(notice.TextLabel1->frameShape(), QFrame::NoFrame);
    QCOMPARE(notice.TextLabel1->text(), QStringLiteral("Sending, please wait..."));
}

void TestSending::labelCentredBothWays()
{
    Sending notice;
    QCOMPARE(notice.TextLabel1->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
}

void TestSending::metaObject()
{
    const QMetaObject& meta = Sending::staticMetaObject;
    QCOMPARE(meta.className(), "Sending");
    QCOMPARE(meta.superClass()->className(), "QWidget");
    // The offset counts the inherited methods, so an equal count means the class adds no signals,
    // slots or invokables.
    QCOMPARE(meta.methodCount(), meta.methodOffset());
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
}

void TestSending::childOfTheGivenParent()
{
    QWidget panel;
    // Owned by panel, whose destructor deletes it.
    auto* notice = new Sending(&panel);
    QCOMPARE(notice->parentWidget(), &panel);
    QVERIFY(!notice->isWindow());
}

QTEST_MAIN(TestSending)
#include "tst_sending.moc"
