#ifndef MIBBET_SERVE_PAGE_H
#define MIBBET_SERVE_PAGE_H

#include <string>

// The remote's web page, built into the program: no outside resources. Its
// delay box starts at defaultDelayMs and takes the transmitter's range.
std::string remotePage(int defaultDelayMs);

#endif
