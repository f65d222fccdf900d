// mibbet: the infrared command panel.

#include "mibbetimpl.h"

#include <qpeapplication.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    QPEApplication a(argc, argv, QPEApplication::Type::GuiClient);

    auto* panel = new MibbetImpl(nullptr, "Mibbet", true, {});
    a.showMainWidget(panel, false);
    a.exec();

    // The panel lives until the process ends; the status is 0 whatever the
    // loop returned.
    std::exit(0);
}
