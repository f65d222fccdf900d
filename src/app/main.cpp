// mibbet: the infrared command panel.

#include "mibbetimpl.h"
#include "startup.h"

#include <qpeapplication.h>

#include <QByteArray>
#include <QFile>
#include <QLineEdit>
#include <QSpinBox>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    const PanelOptions options = readPanelOptions(argc, argv);
    if (options.exitStatus)
        return *options.exitStatus;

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
