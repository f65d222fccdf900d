// mibbet: the infrared command panel.

#include "mibbetimpl.h"
#include "startup.h"

#include <qpeapplication.h>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    if (const std::optional<int> status = answerInfoOptions(argc, argv))
        return *status;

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
    a->showMainWidget(panel, false);
    a->exec();

    // The panel lives until the process ends; the status is 0 whatever the
    // loop returned.
    std::exit(0);
}
