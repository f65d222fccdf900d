#include "busyguard.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>

namespace {

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
        return true;
    default:
        return false;
    }
}

} // namespace

BusyGuard::BusyGuard()
{
    qApp->installEventFilter(this);
}

BusyGuard::~BusyGuard()
{
    if (waitCursor_)
        QApplication::restoreOverrideCursor();
    qApp->removeEventFilter(this);
}

void BusyGuard::showWaitCursor()
{
    if (waitCursor_)
        return;
    waitCursor_ = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Out at once, to a VNC viewer too when it has asked again.
    runPendingEvents();
}

void BusyGuard::runPendingEvents()
{
    // Until a round finds nothing to do; bounded, since a repeating timer
    // (the text cursor's blinking) would always find something.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    for (int round = 0; dispatcher != nullptr && round < 50; ++round) {
        if (!dispatcher->processEvents(QEventLoop::ExcludeUserInputEvents))
            break;
    }
}

void BusyGuard::runEventsUntilQuiet(QEventLoop::ProcessEventsFlags flags)
{
    // Until no round has found anything for 50 ms; at most a quarter of a
    // second.
    constexpr qint64 kQuietMs = 50;
    constexpr qint64 kLongestMs = 250;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    QElapsedTimer quiet;
    QElapsedTimer all;
    quiet.start();
    all.start();
    while (dispatcher != nullptr && quiet.elapsed() < kQuietMs && all.elapsed() < kLongestMs) {
        if (dispatcher->processEvents(flags))
            quiet.restart();
        else
            QThread::msleep(1);
    }
}

void BusyGuard::drawNow()
{
    runPendingEvents();
    if (QGuiApplication::platformName() != QLatin1String("vnc"))
        return;
    // A VNC viewer is sent an update only once it has asked for one, and
    // it asks again a round trip after the last one came. Its requests are
    // read until none has come for a while: then every viewer that keeps
    // up has the picture.
    runEventsUntilQuiet(QEventLoop::ExcludeUserInputEvents);
}

void BusyGuard::discardPendingInput()
{
    // The window system's events that queued up during the transmission
    // are read and delivered here, with the filter still in place. A
    // platform that reads the input devices itself (libinput on a
    // framebuffer) hands some on only a round or a short timer later (a
    // button's debouncing), so rounds go on until none brings anything.
    QApplication::sendPostedEvents();
    runEventsUntilQuiet(QEventLoop::AllEvents);
}

bool BusyGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (isUserInput(event->type()))
        return true;
    return QObject::eventFilter(watched, event);
}
