#ifndef MIBBET_QPE_KIOSKSCREEN_H
#define MIBBET_QPE_KIOSKSCREEN_H

#include <QWidget>

class QEvent;
class QPaintEvent;
class QResizeEvent;

// A whole screen for one fixed-size main widget, as on the handheld: black
// around it, the widget in the middle, no window frame. It ends with the
// widget: when the widget hides itself (a dialog's Escape), the screen
// closes, and with it the application.
class KioskScreen : public QWidget
{
    Q_OBJECT

public:
    explicit KioskScreen(QWidget* mainWidget);
    ~KioskScreen() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void centre();

    QWidget* main_;
};

// The largest whole scale at which a widget of size `widget` fits a
// screen of size `screen`, and at least 1.
int wholeScaleFitting(QSize screen, QSize widget);

#endif
