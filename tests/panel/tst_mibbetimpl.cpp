// The panel driving the real transmitter: what arrives at a pseudo-terminal
// when the user works the controls.

#include "ir/frames.h"
#include "ir/transmitter.h"
#include "button_table.h"
#include "message_box.h"
#include "mibbetimpl.h"
#include "sending.h"

#include "capture.h"
#include "fd_count.h"
#include "hostile_targets.h"
#include "line_transmissions.h"
#include "run_program.h"
#include "virtual_serial.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>

using namespace std::chrono_literals;

// Works a real panel window with mouse, keyboard and accessibility presses and compares what
// arrives at a pseudo-terminal, or in a file, with the frames of the expected code. init() gives
// every test a fresh target and panel, and cleanup() takes both down. A typical test sets the
// delay box and the device field, presses a control and waits for 144 bytes, which is twelve
// frames of twelve bytes. The send runs inside the press, so whatever has to happen meanwhile is
// armed beforehand on a timer: a MessageBoxAnswer for the failure box, or a zero-interval QTimer
// that reads the notice.
class TestMibbetImpl : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startsWithTheTransmitterDefaults();
    void eachControlSendsItsFrames_data();
    void eachControlSendsItsFrames();
    void sendFollowsTheSpinBox();
    void delaySpinBoxRetimesTheNextSend();
    void deviceFieldReadAtEverySend();
    void failureShowsBoxAndPanelWorksAfterOk_data();
    void failureShowsBoxAndPanelWorksAfterOk();
    void deviceFieldNamesTheFileTypedNotItsLatin1Twin();
    void permissionDeniedNamesTheGroupForAnUnprivilegedUser();
    void noticeSaysWaitingWhileAnotherProgramHoldsTheDevice();
    void aDelayBelowTheRangeIsCorrectedWhereItShowsBeforeTheSend();
    void aWaitingPanelIsNextAfterTheTransmissionInProgress();
    void aLongDevicePathIsUsedWhole();
    void tabGoesRowByRowThenCodeThenSettings();
    void screenReaderNamesAndAPressOnDanceSendsIt();

private:
    // Opened by init() before the panel exists and closed by cleanup() after the panel is gone.
    std::unique_ptr<VirtualSerial> target;
    std::unique_ptr<MibbetImpl> panel;
};

namespace {

// The bytes one press should produce: the frame for the code, repeated. The default of 12 matches
// one transmission, so framesOf(9) is 144 bytes long.
QByteArray framesOf(int code, int times = 12)
{
    QByteArray bytes;
    // append() copies the frame within this one expression, so the pointer from data() need not
    // outlive it.
    for (int i = 0; i < times; ++i)
        bytes.append(reinterpret_cast<const char*>(irFrame(code).data()), kIrFrameSize);
    return bytes;
}

// A copy of the bytes that have arrived so far, as a QByteArray so that QCOMPARE can set it
// against framesOf(). It does not wait: call waitForBytes() first, or a comparison may see only
// part of a transmission.
QByteArray received(const VirtualSerial& serial)
{
    const std::vector<std::uint8_t> bytes = serial.bytes();
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

} // namespace

void TestMibbetImpl::init()
{
    target = std::make_unique<VirtualSerial>();
    QVERIFY(target->isOpen());
    panel = std::make_unique<MibbetImpl>(nullptr, "Mibbet", true);
    panel->show();
    // Clicks and focus changes need a window that is really on screen, so no test starts before it
    // is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
}

void TestMibbetImpl::cleanup()
{
    // The panel goes first, while the terminal it may have been sending to is still there.
    panel.reset();
    target.reset();
    // A message box or another window left behind fails here, at the end of the test that left it,
    // and not in a later one.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

// Test slots run in the order they are declared, so this one compares irDelayMs before another
// test has moved the delay box.
void TestMibbetImpl::startsWithTheTransmitterDefaults()
{
    // The controls' first contents and the transmitter's first settings agree.
    QCOMPARE(panel->IRDevice->text().toLatin1(), QByteArray(irDevicePath));
    QCOMPARE(panel->SpinBox7->value(), irDelayMs);
    QCOMPARE(panel->MiscSpinBase->value(), 0);
}

// The rows have to supply the columns "button", an object name, and "code", because the test
// fetches them by those names.
void TestMibbetImpl::eachControlSendsItsFrames_data()
{
    addButtonCodeRows();
}

void TestMibbetImpl::eachControlSendsItsFrames()
{
    QFETCH(QString, button);
    QFETCH(int, code);
    // 40 is the lowest delay the box takes. Twelve pauses of 40 ms come to 480 ms, which leaves
    // room within the two seconds allowed below.
    panel->SpinBox7->setValue(40);
    panel->IRDevice->setText(QString::fromLatin1(target->path().c_str()));
    // The button is looked up by object name, so renaming a button in the panel without changing
    // the table gives a null pointer here.
    QTest::mouseClick(panel->findChild<QPushButton*>(button), Qt::LeftButton);
    QVERIFY(target->waitForBytes(144, 2s));
    QCOMPARE(received(*target), framesOf(code));
    const std::optional<termios> tio = target->lineSettings();
    // An empty optional must not be dereferenced, so this check has to come before the two
    // comparisons.
    QVERIFY(tio);
    QCOMPARE(cfgetospeed(&*tio), speed_t(B9600));
    // The whole control-flag word is compared, so a change in one bit of the line settings is
    // enough to fail.
    QCOMPARE(tio->c_cflag, tcflag_t(0x8FD));
}

void TestMibbetImpl::sendFollowsTheSpinBox()
{
    panel->SpinBox7->setValue(40);
    panel->IRDevice->setText(QString::fromLatin1(target->path().c_str()));
    QByteArray expected;
    // Two different values on one panel show that the box is read at each press: a code remembered
    // from the first send would give 15 twice.
    for (const int value : {15, 3}) {
        panel->MiscSpinBase->setValue(value);
        QTest::mouseClick(panel->MiscSendBase, Qt::LeftButton);
        expected += framesOf(value);
    }
    // Nothing clears the target between the presses, so both transmissions add up to 2 x 144 bytes
    // and their order is checked as well.
    QVERIFY(target->waitForBytes(288, 2s));
    QCOMPARE(received(*target), expected);
}

void TestMibbetImpl::delaySpinBoxRetimesTheNextSend()
{
    panel->SpinBox7->setValue(300);
    QCOMPARE(irDelayMs, 300); // at the moment of change, before any send
    panel->SpinBox7->setValue(40);
    QCOMPARE(irDelayMs, 40);

    panel->IRDevice->setText(QString::fromLatin1(target->path().c_str()));
    // The delay differs from the 40 set just before. At 40 ms the pauses would come to 480 ms,
    // well short of the 720 ms checked below, so a send at the old delay shows up.
    panel->SpinBox7->setValue(60);
    QElapsedTimer timer;
    timer.start();
    // The click returns once the frames are out, which is why the elapsed time read after it
    // covers the whole transmission.
    QTest::mouseClick(panel->DanceButtonBase, Qt::LeftButton);
    // Twelve pauses of 60 ms at the least; never fewer.
    QVERIFY2(timer.elapsed() >= 12 * 60, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(target->waitForBytes(144, 2s));
}

void TestMibbetImpl::deviceFieldReadAtEverySend()
{
    VirtualSerial other;
    QVERIFY(other.isOpen());
    panel->SpinBox7->setValue(40);
    panel->IRDevice->setText(QString::fromLatin1(target->path().c_str()));
    QTest::mouseClick(panel->SneezeButtonBase, Qt::LeftButton);
    panel->IRDevice->setText(QString::fromLatin1(other.path().c_str()));
    QTest::mouseClick(panel->PartyButtonBase, Qt::LeftButton);

    QVERIFY(other.waitForBytes(144, 2s));
    // The first send ended before the second click, so target needs no wait of its own. The exact
    // comparison also shows that none of the second send's frames came here.
    QCOMPARE(received(*target), framesOf(14));
    QCOMPARE(received(other), framesOf(5));
}

// PTY, FIFO and NOTES in the device column stand for paths that exist only while the test runs,
// and the test puts the real ones in. An empty stderrText means that nothing may be printed.
void TestMibbetImpl::failureShowsBoxAndPanelWorksAfterOk_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("stderrText");
    QTest::addColumn<QString>("reason"); // the box's informative text; DEVICE stands for the field
    QTest::newRow("missing device") << "/dev/nonexistent-ttyS9" << ""
                                    << "DEVICE: No such file or directory";
    QTest::newRow("missing capture file") << "/nonexistent/capture" << ""
                                          << "DEVICE: No such file or directory (to capture the frames in a file, "
                                             "create it first)";
    // The blank stays part of the name, so no such file exists. If it were trimmed, the path would
    // name the open terminal and the send would succeed.
    QTest::newRow("trailing blank is kept") << "PTY " << "" << "DEVICE: No such file or directory";
    QTest::newRow("empty field, in the sender's words") << "" << "" << "empty device path";
    QTest::newRow("directory") << "/tmp" << "" << "DEVICE: Is a directory";
    // Opening /dev/full succeeds and writing to it fails, so this row reaches the write error with
    // no frame sent.
    QTest::newRow("write fails") << "/dev/full" << "write: No space left on device\n"
                                 << "DEVICE: write failed after 0 of 12 frames: No space left on device";
    // The reader takes 24 bytes, two frames of twelve, and leaves, hence "2 of 12" in the reason.
    QTest::newRow("reader vanishes mid-send") << "FIFO" << "write: Broken pipe\n"
                                              << "DEVICE: write failed after 2 of 12 frames: Broken pipe";
    QTest::newRow("file that holds other data") << "NOTES" << ""
                                                << "DEVICE: is a regular file that holds other data; not writing to it";
    // One byte more than the 4095 that the reason gives as the limit.
    QTest::newRow("path too long") << QString(4096, QLatin1Char('x')) << ""
                                   << "device path is longer than 4095 bytes";
}

// Each row goes through a failed send and then a good one on the same panel, so state left over
// from the failure would show in the second half.
void TestMibbetImpl::failureShowsBoxAndPanelWorksAfterOk()
{
    QFETCH(QString, device);
    QFETCH(QString, stderrText);
    QFETCH(QString, reason);
    ScratchDir dir;
    std::unique_ptr<LeavingReader> reader;
    if (device == QLatin1String("FIFO")) {
        device = QString::fromStdString(dir.file("fifo"));
        // The reader must have the FIFO open before the panel sends, and it stays only for the
        // first 24 bytes.
        reader = std::make_unique<LeavingReader>(dir.file("fifo"), 24);
        QVERIFY(reader->isOpen());
    }
    if (device == QLatin1String("NOTES")) {
        device = QString::fromStdString(dir.file("notes.txt"));
        QVERIFY(writeFile(dir.file("notes.txt"), "my notes\n"));
    }
    // The device gets its final form before the reason is filled in from it. For "PTY " only the
    // three letters are replaced and the blank stays. The reasons for the empty and the overlong
    // path hold no DEVICE and remain as they are.
    device.replace(QStringLiteral("PTY"), QString::fromLatin1(target->path().c_str()));
    reason.replace(QStringLiteral("DEVICE"), device);
    panel->SpinBox7->setValue(40);
    panel->IRDevice->setText(device);

    QString title;
    QString text;
    QString informative;
    // It has to exist before the click: the box runs its own event loop inside the click, and only
    // a timer already running can press OK there. The texts are copied out because the box is gone
    // once the click returns.
    const MessageBoxAnswer answer([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        informative = box->informativeText();
    });
    // Counted with the FIFO reader already open, so that the count after the failure tells whether
    // the panel closed the device it had opened.
    const int fds = openDescriptorCount();
    const std::string err = captureStderr([&] { QTest::mouseClick(panel->SingButtonBase, Qt::LeftButton); });
    QVERIFY(answer.answered());
    // The reader's own descriptor was counted and has gone with it.
    const int readerFds = reader ? 1 : 0;
    // Wait until the reader has finished; otherwise its descriptor might still be open when they
    // are counted.
    if (reader)
        reader->join();
    QCOMPARE(openDescriptorCount(), fds - readerFds);
    QCOMPARE(title, QStringLiteral("Send Failed"));
    QCOMPARE(text, QStringLiteral("<qt>Couldn't open serial device for writing or write failed."));
    QCOMPARE(QString::fromStdString(err), stderrText);
    QCOMPARE(informative, reason);
    // The field keeps what was typed, so the user can correct it after pressing OK.
    QCOMPARE(panel->IRDevice->text(), device);
    if (device.endsWith(QLatin1String("notes.txt")))
        QCOMPARE(QString::fromStdString(readFile(dir.file("notes.txt"))), QStringLiteral("my notes\n"));

    panel->IRDevice->setText(QString::fromLatin1(target->path().c_str()));
    // Only bytes of the second send may count towards the 144 awaited below.
    target->clear();
    QTest::mouseClick(panel->SingButtonBase, Qt::LeftButton);
    QVERIFY(target->waitForBytes(144, 2s));
    QCOMPARE(received(*target), framesOf(6));
}

// Both files exist, so a send that encoded the field as Latin-1 would succeed without a box and
// fill the wrong one. Only the two sizes tell the cases apart.
void TestMibbetImpl::deviceFieldNamesTheFileTypedNotItsLatin1Twin()
{
    ScratchDir dir;
    const std::string utf8Name = dir.file("dev-\xC3\xBC");  // dev-ü as UTF-8
    const std::string latin1Name = dir.file("dev-\xFC");    // the same letter as one Latin-1 byte
    // The sender wants a capture file to exist and refuses one that holds other data, so both are
    // created empty.
    QVERIFY(writeFile(utf8Name, "") && writeFile(latin1Name, ""));
    panel->SpinBox7->setValue(40);
    panel->IRDevice->setText(QString::fromStdString(dir.path()) + QStringLiteral("/dev-\u00fc"));
    QTest::mouseClick(panel->DanceButtonBase, Qt::LeftButton);
    QCOMPARE(readFile(utf8Name).size(), std::size_t(144));
    QCOMPARE(readFile(latin1Name).size(), std::size_t(0));
}

void TestMibbetImpl::permissionDeniedNamesTheGroupForAnUnprivilegedUser()
{
    // Making a device node, giving it away and dropping to another user all need root.
    if (geteuid() != 0)
        QSKIP("needs root to give a file to another group");
    const group* dialout = getgrnam("dialout");
    if (dialout == nullptr)
        QSKIP("no group 'dialout' on this system");
    ScratchDir dir;
    // A device node as udev makes one for a port: root's, its group's to use.
    const std::string path = dir.file("ttyIR");
    QVERIFY(mknod(path.c_str(), S_IFCHR | 0660, makedev(1, 3)) == 0);
    // The umask can narrow the mode given to mknod(), for example 0660 to 0640 under a umask of
    // 022, so chmod() sets it again. The group must keep its write permission, because the advice
    // to join it depends on that.
    QVERIFY(chown(path.c_str(), 0, dialout->gr_gid) == 0 && chmod(path.c_str(), 0660) == 0);
    panel->IRDevice->setText(QString::fromStdString(path));

    // The panel's process drops to user nobody in a child; its box answers
    // there, and the result comes back as the exit status.
    const int outcome = runAsNobody([&] {
        QString reason;
        const MessageBoxAnswer answer([&](QMessageBox* box) { reason = box->informativeText(); });
        QTest::mouseClick(panel->DanceButtonBase, Qt::LeftButton);
        // The child can report only a number: 0 for the expected reason, 1 for another one and 2
        // when no box came. The parent turns it into a message below.
        if (!answer.answered())
            return 2;
        const QString expected = QString::fromStdString(path)
                                 + QStringLiteral(": Permission denied (the device belongs to group 'dialout'; the usual "
                                                  "fix is membership of it: sudo usermod -aG dialout \"$USER\", then log "
                                                  "in again)");
        return reason == expected ? 0 : 1;
    });
    if (outcome == -1)
        QSKIP("cannot run as user nobody here");
    QVERIFY2(outcome == 0, outcome == 2 ? "no box came" : "the box gave another reason");
    QCOMPARE(readFile(path), std::string());
}

void TestMibbetImpl::noticeSaysWaitingWhileAnotherProgramHoldsTheDevice()
{
    // The lock is taken before the click, so the panel finds the device held on its first try.
    auto other = std::make_unique<HeldLock>(target->path());
    QVERIFY(other->isHeld());
    panel->SpinBox7->setValue(40);
    panel->IRDevice->setText(QString::fromLatin1(target->path().c_str()));
    // Timers run in the event passes the panel makes to redraw the notice:
    // each reads what it says, and once it says "waiting" the other
    // program lets go.
    QStringList said;
    QTimer look;
    // An interval of zero fires on each pass of the event loop, so even a text that stands only
    // briefly is seen.
    look.setInterval(0);
    connect(&look, &QTimer::timeout, [&] {
        const QList<Sending*> notices = panel->findChildren<Sending*>();
        if (notices.isEmpty())
            return;
        const QString text = notices.first()->TextLabel1->text();
        // Only changes are noted. However many passes see the same text, the list has one entry
        // for each stretch of it.
        if (said.isEmpty() || said.last() != text)
            said << text;
        // This release is what lets the click return, as the panel goes on waiting while the lock
        // is held. Later passes may find the pointer already empty, and then reset() does nothing.
        if (text == QLatin1String("Waiting for the device..."))
            other.reset();
    });
    look.start();
    QTest::mouseClick(panel->DanceButtonBase, Qt::LeftButton);
    look.stop();
    // The third entry shows that the notice goes back to its first text once the device is free.
    QCOMPARE(said, (QStringList{QStringLiteral("Sending, please wait..."), QStringLiteral("Waiting for the device..."),
                                QStringLiteral("Sending, please wait...")}));
    QVERIFY(target->waitForBytes(144, std::chrono::seconds(2)));
    QCOMPARE(received(*target), framesOf(9));
}

void TestMibbetImpl::aDelayBelowTheRangeIsCorrectedWhereItShowsBeforeTheSend()
{
    panel->IRDevice->setText(QString::fromLatin1(target->path().c_str()));
    // Typed, the focus still in the box: the box cannot take 30 yet (it
    // could still become 300) and shows what was typed.
    panel->SpinBox7->setFocus();
    // With everything selected the typed digits replace the old value and are not added to it.
    panel->SpinBox7->selectAll();
    QTest::keyClicks(panel->SpinBox7, QStringLiteral("30"));
    QCOMPARE(panel->SpinBox7->text(), QStringLiteral("30"));
    // While the frames go out the box shows the delay they go out at.
    QStringList shown;
    QTimer look;
    look.setInterval(0);
    connect(&look, &QTimer::timeout, [&] {
        // Looks count only while a notice is up, that is, during the send. The 30 shown before it
        // is left out on purpose.
        if (!panel->findChildren<Sending*>().isEmpty() && (shown.isEmpty() || shown.last() != panel->SpinBox7->text()))
            shown << panel->SpinBox7->text();
    });
    look.start();
    // A press that leaves the focus where it is (a screen reader's, a
    // key's): the box is read as it shows.
    panel->DanceButtonBase->click();
    look.stop();
    // A single entry means the box already read 40 when it was first seen during the send. A
    // correction made later would give 30 and then 40.
    QCOMPARE(shown, QStringList{QStringLiteral("40")});
    QCOMPARE(irDelayMs, 40);
    QCOMPARE(panel->SpinBox7->value(), 40);
    QVERIFY(target->waitForBytes(144, 2s));
    QCOMPARE(received(*target), framesOf(9));
}

// Another program runs a long routine on the line; the panel that stands
// waiting for the device gets it when the transmission in progress ends,
// not when the routine does.
void TestMibbetImpl::aWaitingPanelIsNextAfterTheTransmissionInProgress()
{
    ScratchDir dir;
    QVERIFY(writeFile(dir.file("r.toml"), "[routines]\nlong = [\"sing x20\"]\n"));
    RunOptions options;
    // Twenty transmissions with twelve pauses of 40 ms each take at least 9.6 s, so the limit has
    // to stay well above that.
    options.limit = 40s;
    options.emulator = MIBBET_EMULATOR;
    StartedProgram holder(MIBBET_SEND, {"--routines", dir.file("r.toml"), "--device", target->path(), "--delay", "40", "long"},
                          options);
    // Two transmissions' worth of bytes shows that the routine is well under way, with most of it
    // still to come, before the panel joins in.
    QVERIFY(target->waitForBytes(2 * 144, 20s));
    panel->SpinBox7->setValue(40);
    panel->IRDevice->setText(QString::fromLatin1(target->path().c_str()));
    // The moment the notice was first seen to say "waiting"; it stays empty if the panel never had
    // to wait.
    std::optional<VirtualSerial::Clock::time_point> inLine;
    QTimer look;
    look.setInterval(0);
    connect(&look, &QTimer::timeout, [&] {
        const QList<Sending*> notices = panel->findChildren<Sending*>();
        if (!inLine && !notices.isEmpty() && notices.first()->TextLabel1->text() == QLatin1String("Waiting for the device..."))
            inLine = VirtualSerial::Clock::now();
    });
    look.start();
    QTest::mouseClick(panel->DanceButtonBase, Qt::LeftButton);
    look.stop();
    const ProgramRun held = holder.finish();
    // The other program must also end well: letting the panel in between must not make its routine
    // fail.
    QCOMPARE(held.status, 0);
    // Its last frames may still be on their way.
    QVERIFY(target->waitForBytes(21 * 144, 5s));
    const std::vector<Heard> heard = transmissions(*target, 1s);
    int holderAfter = 0;
    bool danced = false;
    for (const Heard& h : heard) {
        // A run with fewer or more than twelve frames would mean that the two programs had cut
        // into each other's transmission.
        QCOMPARE(h.frames, 12);
        if (h.code == 9)
            danced = true;
        else if (!danced && inLine && h.first > *inLine)
            ++holderAfter;
    }
    QVERIFY(danced);
    // It may have found the device free between two transmissions and
    // never waited; otherwise at most the one in progress went first.
    if (inLine)
        QVERIFY2(holderAfter <= 1, qPrintable(QString::number(holderAfter)));
    QCOMPARE(heard.size(), std::size_t{21});
}

// Names under /dev/serial/by-id are often over a hundred bytes long.
void TestMibbetImpl::aLongDevicePathIsUsedWhole()
{
    ScratchDir dir;
    // The name has 150 characters, so a path cut to a shorter buffer would name no file and the
    // send would fail.
    const std::string byId = dir.file(std::string(150, 'p'));
    // The link leads to the terminal, so the frames arrive at target although the field holds the
    // long name.
    QCOMPARE(symlink(target->path().c_str(), byId.c_str()), 0);
    panel->SpinBox7->setValue(40);
    panel->IRDevice->setText(QString::fromStdString(byId));
    QTest::mouseClick(panel->DanceButtonBase, Qt::LeftButton);
    QVERIFY(target->waitForBytes(144, 2s));
    QCOMPARE(received(*target), framesOf(9));
}

void TestMibbetImpl::tabGoesRowByRowThenCodeThenSettings()
{
    // Keyboard focus goes to the active window, so the panel has to be that before the Tab keys
    // mean anything.
    panel->activateWindow();
    panel->SneezeButtonBase->setFocus();
    QStringList order{panel->focusWidget()->objectName()};
    // The starting widget and nine Tab presses give the ten names below. Each key goes to the
    // widget that has the focus at that moment, as it would for a user.
    for (int i = 0; i < 9; ++i) {
        QTest::keyClick(panel->focusWidget(), Qt::Key_Tab);
        order << panel->focusWidget()->objectName();
    }
    QCOMPARE(order, (QStringList{"SneezeButtonBase", "SleepButtonBase", "PartyButtonBase", "DanceButtonBase",
                                 "NameButtonBase", "SingButtonBase", "MiscSpinBase", "MiscSendBase", "IRDevice",
                                 "SpinBox7"}));
}

void TestMibbetImpl::screenReaderNamesAndAPressOnDanceSendsIt()
{
    struct Named {
        QWidget* widget;
        const char* name;
        QAccessible::Role role;
    };
    // The names are what a screen reader speaks and the roles are how it offers the control, so
    // both are part of the panel's behaviour and not decoration.
    for (const Named& c : {Named{panel->DanceButtonBase, "Dance", QAccessible::Button},
                           Named{panel->SneezeButtonBase, "Sneeze", QAccessible::Button},
                           Named{panel->MiscSpinBase, "Other command code", QAccessible::SpinBox},
                           Named{panel->MiscSendBase, "Send the code", QAccessible::Button},
                           Named{panel->IRDevice, "IR port device", QAccessible::EditableText},
                           Named{panel->SpinBox7, "Delay before each frame, in milliseconds", QAccessible::SpinBox}}) {
        QAccessibleInterface* object = QAccessible::queryAccessibleInterface(c.widget);
        QVERIFY(object != nullptr);
        QCOMPARE(object->text(QAccessible::Name), QString::fromLatin1(c.name));
        QCOMPARE(object->role(), c.role);
    }
    // The press a screen reader offers sends the command.
    panel->SpinBox7->setValue(40);
    panel->IRDevice->setText(QString::fromLatin1(target->path().c_str()));
    QAccessibleInterface* dance = QAccessible::queryAccessibleInterface(panel->DanceButtonBase);
    QAccessibleActionInterface* actions = dance->actionInterface();
    QVERIFY(actions != nullptr);
    // The action is looked for by name first, so a missing press is reported as such and not as a
    // wait that runs out.
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    // The press clicks once the event loop runs, as a tap would.
    QTRY_VERIFY_WITH_TIMEOUT(!target->bytes().empty(), 5000);
    QVERIFY(target->waitForBytes(144, std::chrono::seconds(2)));
    QCOMPARE(received(*target), framesOf(9));
}

// Creates the application object that widgets need before the slots run.
QTEST_MAIN(TestMibbetImpl)
#include "tst_mibbetimpl.moc"
