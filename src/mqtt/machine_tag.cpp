#include "mqtt/machine_tag.h"

#include <systemd/sd-id128.h>

#include <cstdio>

namespace {

// This application's key: the machine's id is never used bare, only
// hashed with it, as systemd's own programs do.
constexpr sd_id128_t kApplication =
    SD_ID128_MAKE(75, 45, 19, b3, cb, f6, 41, 9a, 9b, e1, 6b, e6, 16, a3, 4d, 6d);

} // namespace

std::optional<std::string> machineTag()
{
    sd_id128_t id;
    if (sd_id128_get_machine_app_specific(kApplication, &id) < 0)
        return std::nullopt;
    char tag[9];
    std::snprintf(tag, sizeof tag, "%02x%02x%02x%02x", id.bytes[0], id.bytes[1], id.bytes[2], id.bytes[3]);
    return std::string(tag);
}
