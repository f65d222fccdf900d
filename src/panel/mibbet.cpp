#include "mibbet.h"

#include "ir/defaults.h"

#include <QEvent>
#include <QFont>
#include <QKeyEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <string_view>

Mibbet::Mibbet(QWidget* parent, const char* name, bool modal, Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    setObjectName(QString::fromLatin1(name ? name : "Mibbet"));
    setModal(modal);
    resize(240, 320);
    setMinimumSize(QSize(240, 320));
    setMaximumSize(QSize(240, 320));
    setBaseSize(QSize(240, 320));
    setWindowTitle(tr("Mibbet"));

    ButtonGroup2 = new QGroupBox(this);
    ButtonGroup2->setObjectName(QStringLiteral("ButtonGroup2"));
    ButtonGroup2->setGeometry(QRect(10, 0, 210, 120));
    ButtonGroup2->setTitle(tr("Basic Commands"));

    NameButtonBase = new QPushButton(ButtonGroup2);
    NameButtonBase->setObjectName(QStringLiteral("NameButtonBase"));
    NameButtonBase->setGeometry(QRect(10, 80, 89, 30));
    NameButtonBase->setText(tr("Name"));

    SingButtonBase = new QPushButton(ButtonGroup2);
    SingButtonBase->setObjectName(QStringLiteral("SingButtonBase"));
    SingButtonBase->setGeometry(QRect(110, 80, 83, 30));
    SingButtonBase->setText(tr("Sing"));

    PartyButtonBase = new QPushButton(ButtonGroup2);
    PartyButtonBase->setObjectName(QStringLiteral("PartyButtonBase"));
    PartyButtonBase->setGeometry(QRect(10, 50, 89, 30));
    PartyButtonBase->setText(tr("Party"));

    SleepButtonBase = new QPushButton(ButtonGroup2);
    SleepButtonBase->setObjectName(QStringLiteral("SleepButtonBase"));
    SleepButtonBase->setGeometry(QRect(110, 20, 83, 30));
    SleepButtonBase->setText(tr("Sleep"));

    DanceButtonBase = new QPushButton(ButtonGroup2);
    DanceButtonBase->setObjectName(QStringLiteral("DanceButtonBase"));
    DanceButtonBase->setGeometry(QRect(110, 50, 83, 30));
    DanceButtonBase->setText(tr("Dance"));

    // One pixel off the grid of the other left-column buttons, as laid out.
    SneezeButtonBase = new QPushButton(ButtonGroup2);
    SneezeButtonBase->setObjectName(QStringLiteral("SneezeButtonBase"));
    SneezeButtonBase->setGeometry(QRect(11, 21, 89, 30));
    SneezeButtonBase->setText(tr("Sneeze"));

    GroupBox20 = new QGroupBox(this);
    GroupBox20->setObjectName(QStringLiteral("GroupBox20"));
    GroupBox20->setGeometry(QRect(120, 180, 100, 50));
    GroupBox20->setTitle(tr("Delay (ms)"));

    SpinBox7 = new QSpinBox(GroupBox20);
    SpinBox7->setObjectName(QStringLiteral("SpinBox7"));
    SpinBox7->setGeometry(QRect(20, 20, 58, 25));
    SpinBox7->setMaximum(kIrMaxDelayMs);
    SpinBox7->setMinimum(kIrMinDelayMs);
    SpinBox7->setSingleStep(kIrDelayStepMs);
    SpinBox7->setValue(kIrDefaultDelayMs);
    // A typed value outside the range becomes the nearest one it takes,
    // shown, rather than the last one, unseen.
    SpinBox7->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);

    GroupBox9 = new QGroupBox(this);
    GroupBox9->setObjectName(QStringLiteral("GroupBox9"));
    GroupBox9->setGeometry(QRect(10, 120, 210, 50));
    GroupBox9->setTitle(tr("Other Commands"));
    GroupBox9->setToolTip(tr("The serial port that Mibbet should use, normally /dev/ttyS2 or /dev/ttySA2"));

    MiscSendBase = new QPushButton(GroupBox9);
    MiscSendBase->setObjectName(QStringLiteral("MiscSendBase"));
    MiscSendBase->setGeometry(QRect(110, 15, 80, 30));
    // A copy of the font it inherits; in Qt 6 such a copy marks nothing as
    // set, so the button keeps following the application font like its
    // neighbours.
    MiscSendBase->setFont(QFont(MiscSendBase->font()));
    MiscSendBase->setText(tr("Send"));

    MiscSpinBase = new QSpinBox(GroupBox9);
    MiscSpinBase->setObjectName(QStringLiteral("MiscSpinBase"));
    MiscSpinBase->setGeometry(QRect(20, 20, 58, 25));
    MiscSpinBase->setMaximum(15);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(QRect(10, 180, 100, 50));
    GroupBox1->setTitle(tr("IR Port Device"));

    IRDevice = new QLineEdit(GroupBox1);
    IRDevice->setObjectName(QStringLiteral("IRDevice"));
    IRDevice->setGeometry(QRect(10, 20, 80, 25));
    static_assert(std::string_view(kIrDefaultDevice) == "/dev/ttyS2", "the field starts with the transmitter's device");
    IRDevice->setText(tr("/dev/ttyS2"));
    IRDevice->setToolTip(GroupBox9->toolTip());

    // A dialog makes its first button the default, so that Return in the
    // device field would send "Name". No button is the default here; the
    // focus frame alone shows where the keyboard is.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setAutoDefault(false);

    // What a screen reader says of the controls whose text alone does not
    // tell it; the six buttons speak their own text.
    MiscSpinBase->setAccessibleName(tr("Other command code"));
    MiscSendBase->setAccessibleName(tr("Send the code"));
    IRDevice->setAccessibleName(tr("IR port device"));
    SpinBox7->setAccessibleName(tr("Delay before each frame, in milliseconds"));

    // The keyboard goes as the eye reads the panel: the buttons row by
    // row, then the code and Send, then the device and the delay.
    setTabOrder(SneezeButtonBase, SleepButtonBase);
    setTabOrder(SleepButtonBase, PartyButtonBase);
    setTabOrder(PartyButtonBase, DanceButtonBase);
    setTabOrder(DanceButtonBase, NameButtonBase);
    setTabOrder(NameButtonBase, SingButtonBase);
    setTabOrder(SingButtonBase, MiscSpinBase);
    setTabOrder(MiscSpinBase, MiscSendBase);
    setTabOrder(MiscSendBase, IRDevice);
    setTabOrder(IRDevice, SpinBox7);

    // Last, so that setting the initial values above calls no slot.
    connect(DanceButtonBase, &QPushButton::clicked, this, &Mibbet::doDance);
    connect(MiscSpinBase, &QSpinBox::valueChanged, this, &Mibbet::setCmd);
    connect(MiscSendBase, &QPushButton::clicked, this, &Mibbet::doCmd);
    connect(SingButtonBase, &QPushButton::clicked, this, &Mibbet::doSing);
    connect(NameButtonBase, &QPushButton::clicked, this, &Mibbet::doName);
    connect(PartyButtonBase, &QPushButton::clicked, this, &Mibbet::doParty);
    connect(SleepButtonBase, &QPushButton::clicked, this, &Mibbet::doSleep);
    connect(SneezeButtonBase, &QPushButton::clicked, this, &Mibbet::doSneeze);
    connect(SpinBox7, &QSpinBox::valueChanged, this, &Mibbet::setTimeout);
}

Mibbet::~Mibbet() = default;

bool Mibbet::event(QEvent* e)
{
    const bool result = QDialog::event(e);
    // Set the Send button's font again from what it resolves to now, as
    // the constructor did.
    if (e->type() == QEvent::ApplicationFontChange)
        MiscSendBase->setFont(QFont(MiscSendBase->font()));
    return result;
}

void Mibbet::keyPressEvent(QKeyEvent* e)
{
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
    if (!enter || mods != Qt::NoModifier) {
        QDialog::keyPressEvent(e); // Escape still closes the panel
        return;
    }
    QWidget* focus = focusWidget();
    if (auto* button = qobject_cast<QPushButton*>(focus))
        button->click();
    else if (focus != nullptr && (focus == MiscSpinBase || MiscSpinBase->isAncestorOf(focus)))
        MiscSendBase->click(); // the spin box has taken the typed value by now
    // The device field and the delay box send nothing.
}

void Mibbet::doCmd()
{
    qWarning("Mibbet::doCmd(): Not implemented yet!");
}

void Mibbet::doDance()
{
    qWarning("Mibbet::doDance(): Not implemented yet!");
}

void Mibbet::doName()
{
    qWarning("Mibbet::doName(): Not implemented yet!");
}

void Mibbet::doParty()
{
    qWarning("Mibbet::doParty(): Not implemented yet!");
}

void Mibbet::doSing()
{
    qWarning("Mibbet::doSing(): Not implemented yet!");
}

void Mibbet::doSleep()
{
    qWarning("Mibbet::doSleep(): Not implemented yet!");
}

void Mibbet::doSneeze()
{
    qWarning("Mibbet::doSneeze(): Not implemented yet!");
}

void Mibbet::setCmd(int)
{
    qWarning("Mibbet::setCmd(int): Not implemented yet!");
}

void Mibbet::setTimeout(int)
{
    qWarning("Mibbet::setTimeout(int): Not implemented yet!");
}
