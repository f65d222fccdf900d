#ifndef MIBBET_TESTS_MESSAGE_BOX_H
#define MIBBET_TESTS_MESSAGE_BOX_H

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>

// Arms a timer that waits for the next modal message box, hands it to
// inspect, and then presses its OK button as a user would. Call it before
// the action that opens the box.
inline void answerNextMessageBox(std::function<void(QMessageBox*)> inspect, int triesLeft = 500)
{
    QTimer::singleShot(10, qApp, [inspect = std::move(inspect), triesLeft]() mutable {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            if (triesLeft > 0)
                answerNextMessageBox(std::move(inspect), triesLeft - 1);
            return;
        }
        inspect(box);
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    });
}

#endif
