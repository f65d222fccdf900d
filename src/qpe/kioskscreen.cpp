#include "kioskscreen.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>

KioskScreen::KioskScreen(QWidget* mainWidget)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), main_(mainWidget)
{
    setObjectName(QStringLiteral("KioskScreen"));
    // The desktop and the compositor know it as the main widget.
    setWindowTitle(mainWidget->windowTitle());
    setWindowIcon(mainWidget->windowIcon());
    // As a window the main widget had its background drawn by the window
    // system's surface; as a child it draws its own, over the black.
    mainWidget->setParent(this, Qt::Widget);
    mainWidget->setAutoFillBackground(true);
    mainWidget->installEventFilter(this);
}

KioskScreen::~KioskScreen() = default;

bool KioskScreen::eventFilter(QObject* watched, QEvent* event)
{
    // Hidden by itself, not with the screen: a dialog that was closed.
    if (watched == main_ && event->type() == QEvent::HideToParent)
        close();
    // A dialog places itself as it is shown; it goes back to the middle.
    if (watched == main_ && event->type() == QEvent::Show)
        centre();
    return QWidget::eventFilter(watched, event);
}

void KioskScreen::paintEvent(QPaintEvent* event)
{
    QPainter(this).fillRect(event->rect(), Qt::black);
}

void KioskScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    centre();
}

void KioskScreen::centre()
{
    main_->move((width() - main_->width()) / 2, (height() - main_->height()) / 2);
}

int wholeScaleFitting(QSize screen, QSize widget)
{
    if (widget.isEmpty())
        return 1;
    return std::max(1, std::min(screen.width() / widget.width(), screen.height() / widget.height()));
}
