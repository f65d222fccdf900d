#include "sending.h"

#include <QAccessible>
#include <QFrame>
#include <QLabel>

Sending::Sending(QWidget* parent, const char* name, Qt::WindowFlags fl)
    : QWidget(parent, fl)
{
    setObjectName(QString::fromLatin1(name ? name : "Sending"));
    resize(160, 38);
    setWindowTitle(tr("Form1"));
    // Qt 6 children are see-through; the notice paints the window
    // background over the controls beneath it, so that its text can be read.
    setAutoFillBackground(true);

    Frame4 = new QFrame(this);
    Frame4->setObjectName(QStringLiteral("Frame4"));
    Frame4->setGeometry(QRect(0, 0, 160, 37));
    Frame4->setFrameShape(QFrame::StyledPanel);
    Frame4->setFrameShadow(QFrame::Sunken);

    TextLabel1 = new QLabel(Frame4);
    TextLabel1->setObjectName(QStringLiteral("TextLabel1"));
    TextLabel1->setGeometry(QRect(10, 10, 140, 17));
    TextLabel1->setFrameShape(QFrame::NoFrame);
    TextLabel1->setText(tr("Sending, please wait..."));
    TextLabel1->setAlignment(Qt::AlignCenter);
    setAccessibleName(TextLabel1->text());
}

void Sending::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Said aloud as it appears, as a status is.
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

Sending::~Sending() = default;

void Sending::showWaitingForDevice(bool waiting)
{
    // The longer words get the whole width inside the frame; the notice
    // itself keeps its size and place.
    TextLabel1->setGeometry(waiting ? QRect(3, 10, 154, 17) : QRect(10, 10, 140, 17));
    TextLabel1->setText(waiting ? tr("Waiting for the device...") : tr("Sending, please wait..."));
    setAccessibleName(TextLabel1->text());
    QAccessibleEvent changed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}
