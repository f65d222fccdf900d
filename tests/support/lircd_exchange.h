#ifndef MIBBET_TESTS_LIRCD_EXCHANGE_H
#define MIBBET_TESTS_LIRCD_EXCHANGE_H

#include <chrono>
#include <string>

// Sends bytes on a connected daemon-protocol socket and returns what came
// back up to the reply's END line, with "<closed>" added when the server
// closed the connection first; what came within limit otherwise.
std::string lircdExchange(int fd, const std::string& bytes, std::chrono::milliseconds limit);

#endif
