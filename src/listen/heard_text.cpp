#include "listen/heard_text.h"

#include "ir/commands.h"
#include "ir/defaults.h"

#include <nlohmann/json.hpp>

#include <cmath>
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
    std::snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", stamp, static_cast<int>(ms % 1000), zone, zone + 3);
    return text;
}

std::string heardText(const HeardTransmission& heard)
{
    std::string line = isoLocalTime(heard.began) + "  " + irCommandLabel(heard.code) + "  " + std::to_string(heard.frames) + " of "
                       + std::to_string(kIrFramesPerSend) + " frames";
    if (heard.medianIntervalMs) {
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
    line["name"] = name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::string(name));
    line["frames"] = heard.frames;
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
    return nlohmann::ordered_json{{"noise_bytes", bytes}}.dump();
}
