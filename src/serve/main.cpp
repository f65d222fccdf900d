// mibbet-serve: owns the infrared port and serves a remote page and API.

#include "cli/messages.h"
#include "serve/api.h"
#include "serve/http_server.h"
#include "serve/send_queue.h"
#include "serve/serve_arguments.h"

#include <csignal>
#include <cstdio>

#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The address to open: a wildcard address is no place to go, so the
// machine's name stands in for it.
std::string pageAddress(const ServeRequest& request, int port, const std::optional<std::string>& token)
{
    std::string host = request.listenText.substr(0, request.listenText.rfind(':'));
    if (host == "0.0.0.0" || host == "[::]") {
        char name[256] = {};
        host = gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
    }
    std::string address = "http://" + host + ":" + std::to_string(port) + "/";
    if (token)
        address += "#token=" + *token; // printable ASCII, no blanks
    return address;
}

} // namespace

int main(int argc, char* argv[])
{
    setMessageProgram("mibbet-serve");
    const ParsedServeArguments parsed = parseServeArguments(argc, argv);
    if (!parsed.request) {
        printMessage(parsed.error + " (try 'mibbet-serve --help')");
        return kExitUsage;
    }
    const ServeRequest& request = *parsed.request;
    if (request.action == ServeRequest::Help) {
        std::fputs(serveHelpText().c_str(), stdout);
        return finishStandardOutput() ? 0 : kExitFailed;
    }
    if (request.action == ServeRequest::Version) {
        std::fputs((std::string("mibbet-serve ") + MIBBET_VERSION + "\n").c_str(), stdout);
        return finishStandardOutput() ? 0 : kExitFailed;
    }

    std::optional<std::string> token;
    if (request.tokenFile) {
        std::string error;
        if (!(token = readToken(*request.tokenFile, error))) {
            printMessage(error);
            return kExitUsage;
        }
    }

    // Signals are decided here: a vanished client is no reason to die, and
    // SIGTERM and SIGINT are taken by this thread alone, after every thread
    // the server starts has inherited the mask.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    SendQueue queue(request.device, static_cast<std::size_t>(request.queue));
    Api api(queue, request.device, request.delayMs, token);
    HttpServer server(api);
    std::string error;
    if (!server.start(request.address, error)) {
        printMessage(request.listenText + ": " + error);
        return kExitFailed;
    }
    std::printf("%s\n", pageAddress(request, server.port(), token).c_str());
    if (!finishStandardOutput())
        return kExitFailed;

    int signal = 0;
    sigwait(&stop, &signal);
    // Stop accepting, let the transmission under way finish and reach its
    // client, answer the waiting ones 503.
    server.stopAccepting();
    queue.shutDown();
    server.waitForRequestsToFinish(5000);
    server.stop();
    return 0;
}
