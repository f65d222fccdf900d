#include "serve/page_address.h"

#include "ir/failure_text.h"

#include <cctype>
#include <cstdio>

#include <unistd.h>

std::string percentEncoded(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::string_view("-._~+/=").find(c) != std::string_view::npos) {
            out += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        }
    }
    return out;
}

std::string pageAddressText(const PageAddress& address)
{
    std::string host = address.host;
    if (host == "0.0.0.0" || host == "[::]") {
        char name[256] = {};
        host = gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
    }
    std::string text = "http://" + host + ":" + std::to_string(address.port) + "/";
    if (!address.token)
        return text;
    if (address.terminal)
        return text + "#token=" + percentEncoded(*address.token);
    return text + " (add #token= and the token in " + irPrintable(address.tokenFile) + " to open it)";
}
