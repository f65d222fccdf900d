// mibbet: the infrared command panel.

#include "mibbetimpl.h"
#include "startup.h"

#include <kioskscreen.h>
#include <qpeapplication.h>

#include <QByteArray>
#include <QFile>
#include <QLineEdit>
#include <QSpinBox>

#include <QScreen>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr char kScaleVariable[] = "QT_SCALE_FACTOR";

// A kiosk at the scale that fits its screen: Qt takes its scale only as
// it starts, and the screen's size is known only once it has, so the
// program starts once more with the scale set. Returns only where that
// start cannot be made; the panel then goes on at its own size.
void restartAtScale(int scale, std::vector<char*>& arguments)
{
    qputenv(kScaleVariable, QByteArray::number(scale));
    arguments.push_back(nullptr);
    execv("/proc/self/exe", arguments.data());
    qWarning("mibbet: cannot start again at scale %d, going on at 1", scale);
    qunsetenv(kScaleVariable);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> arguments(argv, argv + argc);
    const PanelOptions options = readPanelOptions(argc, argv);
    if (options.exitStatus)
        return *options.exitStatus;
    if (options.scale)
        qputenv(kScaleVariable, QByteArray::number(*options.scale));
    // A scale set by hand, or by the start before this one, holds.
    const bool scaleChosen = qEnvironmentVariableIsSet(kScaleVariable);

    std::unique_ptr<QPEApplication> a;
    {
        DisplayGuard guard;
        a = std::make_unique<QPEApplication>(argc, argv, QPEApplication::Type::GuiClient);
        // Ended as the panel always ends, through exit(): the platform's
        // half-made state goes with the process.
        if (!guard.screenUsable())
            std::exit(1);
    }

    auto* panel = new MibbetImpl(nullptr, "Mibbet", true, {});
    if (options.kiosk && !scaleChosen) {
        const int fit = wholeScaleFitting(QGuiApplication::primaryScreen()->size(), panel->size());
        if (fit > 1)
            restartAtScale(fit, arguments);
    }
    a->setFillsScreen(options.kiosk);
    // The fields start where the command line says; the delay reaches the
    // transmitter through the box, as a change the person makes does.
    if (options.device)
        panel->IRDevice->setText(QFile::decodeName(QByteArray::fromStdString(*options.device)));
    if (options.delayMs)
        panel->SpinBox7->setValue(*options.delayMs);
    a->showMainWidget(panel, false);
    a->exec();

    // The panel lives until the process ends; the status is 0 whatever the
    // loop returned.
    std::exit(0);
}
