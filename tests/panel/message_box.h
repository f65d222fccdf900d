#ifndef MIBBET_TESTS_MESSAGE_BOX_H
#define MIBBET_TESTS_MESSAGE_BOX_H

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>

// Answers the next modal message box: while this object lives, a timer
// looks for the box, hands it to inspect, and presses its OK button as a
// user would. Create it before the action that opens the box and check
// answered() after it. The timer goes with the object, so a box that never
// came cannot be answered in a later test.
class MessageBoxAnswer {
public:
    explicit MessageBoxAnswer(std::function<void(QMessageBox*)> inspect) : inspect_(std::move(inspect))
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            timer_.stop();
            answered_ = true;
            inspect_(box);
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        });
        timer_.start();
    }
    MessageBoxAnswer(const MessageBoxAnswer&) = delete;
    MessageBoxAnswer& operator=(const MessageBoxAnswer&) = delete;

    bool answered() const { return answered_; }

private:
    std::function<void(QMessageBox*)> inspect_;
    QTimer timer_;
    bool answered_ = false;
};

#endif
