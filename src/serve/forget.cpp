/*
 * Runs an event loop until the retained topics are emptied, a signal arrives or the attempt ends
 * without a count, then turns what happened into a message and an exit status.
 */
#include "serve/forget.h"

#include "cmdline/messages.h"
#include "cmdline/program.h"
#include "loop/event_loop.h"
#include "mqtt/discovery.h"
#include "text/printable.h"

#include <csignal>
#include <cstdio>

int forgetNode(const MqttSettings& settings)
{
    EventLoop loop;
    std::string error;
    // Zero is a real count, so -1 stands for no count received.
    int emptied = -1;
    Forgetting forgetting(loop, settings, [&](int count) {
        emptied = count;
        loop.exit(0);
    });
    if (!loop.ok(error) || !forgetting.start(error)) {
        printMessage(error);
        return kExitFailed;
    }
    // Asked to stop meanwhile: it ends at once, having forgotten what it
    // had by then, and says so.
    bool stopped = false;
    const auto stop = [&](int) {
        stopped = true;
        loop.exit(0);
    };
    EventLoop::Source onTerm = loop.onSignal(SIGTERM, stop);
    EventLoop::Source onInt = loop.onSignal(SIGINT, stop);
    loop.run();
    // Tested before the count, since a stop usually leaves that at -1 and would be reported as an
    // unreachable broker.
    if (stopped) {
        printMessage("stopped before the broker's retained topics of " + settings.id + " were all emptied");
        return kExitFailed;
    }
    if (emptied < 0) {
        printMessage("MQTT: cannot reach " + printable(settings.url) + "; nothing was forgotten");
        return kExitFailed;
    }
    std::printf("emptied %d retained topic%s of %s\n", emptied, emptied == 1 ? "" : "s", settings.id.c_str());
    return finishStandardOutput() ? kExitOk : kExitFailed;
}
