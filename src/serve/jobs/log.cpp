/*
 * Writes the server's log through printMessage(), with one mutex held for each line so that lines
 * from different threads do not mix.
 */
#include "serve/jobs/log.h"

#include "cmdline/messages.h"
#include "text/printable.h"

#include <mutex>
#include <string>

namespace {

std::mutex logMutex;

} // namespace

void logLine(std::string_view text)
{
    std::lock_guard<std::mutex> lock(logMutex);
    printMessage(text);
}

void logRequest(std::string_view method, std::string_view url, int status, std::chrono::steady_clock::time_point start,
                std::string_view failure)
{
    // Whole milliseconds, cut and not rounded: 1.9 ms is logged as 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    logLine(printable(method) + " " + printable(url) + " " + std::to_string(status) + " "
            + std::to_string(ms.count()) + " ms" + (failure.empty() ? std::string() : ": " + printable(failure)));
}
