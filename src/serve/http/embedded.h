#ifndef MIBBET_SERVE_EMBEDDED_H
#define MIBBET_SERVE_EMBEDDED_H

#include <optional>
#include <string_view>

// The files built into the server beside its page (the icons a phone puts
// on its home screen), by file name.
std::optional<std::string_view> embeddedFile(std::string_view name);

#endif
