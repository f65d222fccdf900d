#ifndef MIBBET_SERVE_LOG_H
#define MIBBET_SERVE_LOG_H

#include <chrono>
#include <string_view>

// The server's log on standard error, one whole line at a time from any
// thread. Callers make what they pass printable (printable): a client's
// bytes never reach the log as they came.
void logLine(std::string_view text);

// One line a request: method, path, status and time taken, and why when
// the server or the device failed. The token never appears in it (it
// travels in a header, and the page keeps it out of URLs).
void logRequest(std::string_view method, std::string_view url, int status,
                std::chrono::steady_clock::time_point start, std::string_view failure = {});

#endif
