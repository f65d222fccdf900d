/*
 * Formats the same fields in two ways, as plain text and as JSON. The text leaves out an absent
 * interval and a zero noise count, while the JSON keeps each key, so a program can count on the
 * same shape. Nothing is kept between calls.
 */
#include "listen/heard_text.h"

#include "ir/commands.h"
#include "text/iso_time.h"
#include "ir/defaults.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>


std::string heardText(const HeardTransmission& heard)
{
    std::string line = isoLocalTime(heard.began) + "  " + irCommandLabel(heard.code) + "  " + std::to_string(heard.frames) + " of "
                       + std::to_string(kIrFramesPerSend) + " frames";
    if (heard.medianIntervalMs) {
        // The fixed words take 21 characters, which leaves 26 for the number; snprintf cuts off
        // anything longer.
        char interval[48];
        std::snprintf(interval, sizeof interval, "  median interval %.1f ms", *heard.medianIntervalMs);
        line += interval;
    }
    if (heard.noiseBytes > 0)
        line += "  (" + std::to_string(heard.noiseBytes) + " noise bytes before)";
    return line;
}

std::string heardJson(const HeardTransmission& heard)
{
    const std::string_view name = irCommandName(heard.code);
    nlohmann::ordered_json line;
    line["time"] = isoLocalTime(heard.began);
    line["code"] = heard.code;
    // A code without a name gives null, not an empty string.
    line["name"] = name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::string(name));
    line["frames"] = heard.frames;
    // Rounded to three decimals: 107.12345 becomes 107123 and then 107.123.
    if (heard.medianIntervalMs)
        line["interval_ms"] = std::round(*heard.medianIntervalMs * 1000.0) / 1000.0;
    else
        line["interval_ms"] = nullptr;
    line["noise_bytes"] = heard.noiseBytes;
    return line.dump();
}

std::string noiseText(std::size_t bytes)
{
    return "noise: " + std::to_string(bytes) + " bytes";
}

std::string noiseJson(std::size_t bytes)
{
    // The outer braces make this an object; a single pair would give an array of two.
    return nlohmann::ordered_json{{"noise_bytes", bytes}}.dump();
}
