/*
 * Formats a time point as local time, cut to milliseconds, by joining the date, the fraction and
 * the offset.
 */
#include "text/iso_time.h"

#include <cstdio>
#include <ctime>

std::string isoLocalTime(std::chrono::system_clock::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local); // +0100
    char text[48];
    // strftime gives the offset without a colon: of +0100, the first three characters, +01, and
    // the rest, 00, become +01:00.
    std::snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", stamp, static_cast<int>(ms % 1000), zone, zone + 3);
    return text;
}
