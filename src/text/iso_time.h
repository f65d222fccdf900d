#ifndef MIBBET_TEXT_ISO_TIME_H
#define MIBBET_TEXT_ISO_TIME_H

#include <chrono>
#include <string>

// ISO 8601 in local time with its offset, to the millisecond:
// "2026-12-18T19:42:55.324+00:00".
std::string isoLocalTime(std::chrono::system_clock::time_point t);

#endif
