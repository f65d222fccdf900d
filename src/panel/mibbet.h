#ifndef MIBBET_PANEL_MIBBET_H
#define MIBBET_PANEL_MIBBET_H

#include <QDialog>

class QEvent;
class QGroupBox;
class QKeyEvent;
class QLineEdit;
class QPushButton;
class QSpinBox;

// The command panel's form: every control at its fixed place in a fixed
// 240 x 320 dialog. Its slots are stubs; MibbetImpl gives them behaviour.
class Mibbet : public QDialog
{
    Q_OBJECT

public:
    explicit Mibbet(QWidget* parent = nullptr, const char* name = nullptr, bool modal = false,
                    Qt::WindowFlags fl = {});
    ~Mibbet() override;

    QGroupBox* ButtonGroup2;
    QPushButton* NameButtonBase;
    QPushButton* SingButtonBase;
    QPushButton* PartyButtonBase;
    QPushButton* SleepButtonBase;
    QPushButton* DanceButtonBase;
    QPushButton* SneezeButtonBase;
    QGroupBox* GroupBox20;
    QSpinBox* SpinBox7;
    QGroupBox* GroupBox9;
    QPushButton* MiscSendBase;
    QSpinBox* MiscSpinBase;
    QGroupBox* GroupBox1;
    QLineEdit* IRDevice;

public slots:
    virtual void doCmd();
    virtual void doDance();
    virtual void doName();
    virtual void doParty();
    virtual void doSing();
    virtual void doSleep();
    virtual void doSneeze();
    virtual void setCmd(int);
    virtual void setTimeout(int);

protected:
    bool event(QEvent* e) override;
    // Return and Enter send only what the focused control stands for.
    void keyPressEvent(QKeyEvent* e) override;
};

#endif
