#ifndef MIBBET_TESTS_LIRCD_EXCHANGE_H
#define MIBBET_TESTS_LIRCD_EXCHANGE_H

#include <chrono>
#include <functional>
#include <string>

// Sends bytes on a connected daemon-protocol socket and returns what came
// back up to the reply's END line, with "<closed>" added when the server
// closed the connection first; what came within limit otherwise.
std::string lircdExchange(int fd, const std::string& bytes, std::chrono::milliseconds limit);

// What comes on fd until done says it is enough, the peer closes (said in
// *closed, when given), or limit passes.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit,
                      bool* closed = nullptr);

// A blocking client of the Unix socket at path, or -1; waits at most limit
// while the server's backlog is full (a blocking connect would wait for
// ever).
int connectUnix(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10));

#endif
