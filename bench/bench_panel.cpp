// Start-up time and peak memory of the panel against a bare Qt dialog with
// the same fourteen controls built the same way, run side by side as child
// processes of this one, and what each part costs: the application object,
// the panel's widgets, and the device field's port list once the person
// comes to it. Prints ratios; asserts nothing.
//   bench_panel [RUNS]

#include "mibbetimpl.h"

#include <qpeapplication.h>

#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QGroupBox* box(QWidget* parent, const QRect& r, const char* title)
{
    auto* b = new QGroupBox(QString::fromLatin1(title), parent);
    b->setGeometry(r);
    return b;
}

void button(QWidget* parent, const QRect& r, const char* text)
{
    (new QPushButton(QString::fromLatin1(text), parent))->setGeometry(r);
}

void spin(QWidget* parent, int min, int max, int step, int value)
{
    auto* s = new QSpinBox(parent);
    s->setGeometry(20, 20, 58, 25);
    s->setRange(min, max);
    s->setSingleStep(step);
    s->setValue(value);
}

// The panel's fourteen controls with the same places, texts and ranges,
// but plain Qt: no subclass, no translation lookup, no connections, and a
// plain application object.
QDialog* bareDialog()
{
    auto* dialog = new QDialog;
    dialog->setFixedSize(240, 320);
    dialog->setWindowTitle(QStringLiteral("Mibbet"));
    QGroupBox* basic = box(dialog, {10, 0, 210, 120}, "Basic Commands");
    button(basic, {10, 80, 89, 30}, "Name");
    button(basic, {110, 80, 83, 30}, "Sing");
    button(basic, {10, 50, 89, 30}, "Party");
    button(basic, {110, 20, 83, 30}, "Sleep");
    button(basic, {110, 50, 83, 30}, "Dance");
    button(basic, {11, 21, 89, 30}, "Sneeze");
    spin(box(dialog, {120, 180, 100, 50}, "Delay (ms)"), 40, 300, 10, 70);
    QGroupBox* other = box(dialog, {10, 120, 210, 50}, "Other Commands");
    button(other, {110, 15, 80, 30}, "Send");
    spin(other, 0, 15, 1, 0);
    QGroupBox* device = box(dialog, {10, 180, 100, 50}, "IR Port Device");
    (new QLineEdit(QStringLiteral("/dev/ttyS2"), device))->setGeometry(10, 20, 80, 25);
    return dialog;
}

// What a child builds: the panel's application object or a plain one, the
// panel or the bare dialog, and whether the device field takes the focus.
struct Kind {
    const char* name;
    const char* label;
    bool qpe;
    bool panel;
    bool focusDevice;
};

constexpr Kind kKinds[] = {
    {"bare", "bare dialog", false, false, false},
    {"panel", "panel", true, true, false},
    {"bare-qpe", "bare dialog, panel's application object", true, false, false},
    {"panel-plain", "panel, plain application object", false, true, false},
    {"panel-device", "panel, device field focused", true, true, true},
};

const Kind* kindNamed(const char* name)
{
    for (const Kind& kind : kKinds) {
        if (std::strcmp(kind.name, name) == 0)
            return &kind;
    }
    return nullptr;
}

// Child: start as the program would, show the window, say "ready" once it
// is on screen.
int child(int argc, char** argv, const Kind& kind)
{
    std::unique_ptr<QApplication> app;
    if (kind.qpe)
        app = std::make_unique<QPEApplication>(argc, argv, QPEApplication::Type::GuiClient);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QWidget* window = kind.panel ? static_cast<QWidget*>(new MibbetImpl(nullptr, "Mibbet", true)) : bareDialog();
    window->show();
    while (!window->windowHandle() || !window->windowHandle()->isExposed())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    if (kind.focusDevice) {
        window->activateWindow();
        static_cast<MibbetImpl*>(window)->IRDevice->setFocus(Qt::MouseFocusReason);
    }
    QApplication::processEvents();
    std::printf("ready\n");
    std::fflush(stdout);
    return 0;
}

struct Run {
    double startupMs;
    long peakKiB;
};

Run runChild(const char* self, const char* kind)
{
    int ready[2];
    if (pipe(ready) != 0)
        std::exit(1);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ready[1], STDOUT_FILENO);
        close(ready[0]);
        close(ready[1]);
        execl(self, self, "--child", kind, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char line[16] = {};
    const ssize_t n = read(ready[0], line, sizeof line - 1);
    const auto up = std::chrono::steady_clock::now();
    close(ready[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (n <= 0 || std::strncmp(line, "ready", 5) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_panel: the %s child failed\n", kind);
        std::exit(1);
    }
    return Run{std::chrono::duration<double, std::milli>(up - start).count(), usage.ru_maxrss};
}

template <typename T> T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        const Kind* kind = kindNamed(argv[2]);
        return kind != nullptr ? child(argc, argv, *kind) : 2;
    }

    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char runtime[] = "/tmp/bench-panel-XXXXXX";
    if (mkdtemp(runtime) != nullptr)
        setenv("XDG_RUNTIME_DIR", runtime, 0);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    std::vector<double> panelMs, bareMs;
    std::vector<long> panelKiB, bareKiB;
    runChild(argv[0], "bare"); // warm the caches for both
    for (int i = 0; i < runs; ++i) {
        // Alternate, so that a busy moment of the machine falls on both.
        const Run bare = runChild(argv[0], "bare");
        const Run panel = runChild(argv[0], "panel");
        bareMs.push_back(bare.startupMs);
        bareKiB.push_back(bare.peakKiB);
        panelMs.push_back(panel.startupMs);
        panelKiB.push_back(panel.peakKiB);
    }
    const double msRatio = median(panelMs) / median(bareMs);
    const double kibRatio = static_cast<double>(median(panelKiB)) / static_cast<double>(median(bareKiB));
    std::printf("start-up to first exposed frame, median of %d runs each (%s platform)\n", runs,
                std::getenv("QT_QPA_PLATFORM"));
    std::printf("%-12s %12s %14s\n", "", "start-up", "peak memory");
    std::printf("%-12s %9.1f ms %10ld KiB\n", "bare dialog", median(bareMs), median(bareKiB));
    std::printf("%-12s %9.1f ms %10ld KiB\n", "panel", median(panelMs), median(panelKiB));
    std::printf("%-12s %12.3f %14.3f\n", "ratio", msRatio, kibRatio);
    std::printf("target: start-up within 5 %% of the bare dialog (<= 1.05), peak memory within 2 %% (<= 1.02)\n\n");

    // What each part adds to the bare dialog, the medians of fewer runs.
    const long bare = median(bareKiB);
    std::printf("%-42s %12s %12s\n", "the parts, over the bare dialog", "start-up", "peak memory");
    for (const Kind& kind : kKinds) {
        if (std::strcmp(kind.name, "bare") == 0)
            continue;
        std::vector<double> ms;
        std::vector<long> kib;
        for (int i = 0; i < std::max(3, runs / 3); ++i) {
            const Run run = runChild(argv[0], kind.name);
            ms.push_back(run.startupMs);
            kib.push_back(run.peakKiB);
        }
        std::printf("%-42s %+9.1f ms %+8ld KiB\n", kind.label, median(ms) - median(bareMs), median(kib) - bare);
    }
    rmdir(runtime);
    return 0;
}
